#pragma once
// A stand-in for the task scheduler's tool where Windows has none (the
// Linux build) and for tests: each task is its document, kept as the file
// "<name>.xml" in a folder. It answers /Create /TN name /XML file /F,
// /Query /TN name /XML and /Delete /TN name /F as the tool does, with its
// "ERROR: ..." texts and a failure for a non-zero exit.

#include <filesystem>
#include <string>
#include <vector>

#include "sys/autostart.h"

namespace corvane::sys {

class FolderTaskTool final : public TaskTool {
 public:
  explicit FolderTaskTool(std::filesystem::path folder);
  platform::CommandOutput Run(const std::vector<std::string>& args) override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace corvane::sys

#pragma once
// Handing a folder to the file manager and a web address to the default
// browser. Windows starts explorer for folders and uses ShellExecuteW for
// addresses; Linux hands both to xdg-open. Callers check what they pass:
// this layer opens whatever it is given.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace corvane::platform {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // Starts the file manager on the folder; the error of starting it.
  [[nodiscard]] virtual common::Status OpenFolder(const std::filesystem::path& dir) = 0;
  // Opens the address in the default browser; the error of starting it.
  [[nodiscard]] virtual common::Status OpenURL(std::string_view url) = 0;
};

// The system's opener, shared by the whole process and safe from any thread.
ShellOpener& systemShellOpener();

}  // namespace corvane::platform

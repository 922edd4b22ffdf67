#pragma once
// A fresh folder under the system temporary folder for one test, removed
// with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, name given in UTF-8 (may hold "/" for sub-folders).
  std::filesystem::path file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing

#pragma once
// The fixtures of a module's testdata/ folder, whose place each test program
// gets as kTestdataDir (see corvane_module).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"
#include "testing/test_paths.h"

namespace corvane::testing {

// The path of testdata/<name>; name may hold subfolders ("golden/a.json").
inline std::filesystem::path testdataPath(std::string_view name) {
  return std::filesystem::path(kTestdataDir) / std::filesystem::path(name);
}

// The whole file testdata/<name>; a file that cannot be read fails the test
// and reads as "".
inline std::string testdataFile(std::string_view name) {
  auto bytes = common::readFile(testdataPath(name));
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

}  // namespace corvane::testing

/*
 * Checks the prefix stripping on a table of paths, and that the executable's path is absolute.
 */
#include "platform/exe_path.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(ExecutablePath, ExtendedPrefixIsStripped) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The bare prefix comes back unchanged, because stripping needs at least one character after it.
  const Case cases[] = {
      {"\\\\?\\C:\\Program Files\\Corvane\\corvane.exe", "C:\\Program Files\\Corvane\\corvane.exe"},
      {"\\\\?\\UNC\\server\\share\\corvane.exe", "\\\\server\\share\\corvane.exe"},
      {"C:\\corvane.exe", "C:\\corvane.exe"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\?\\", "\\\\?\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutExtendedPrefix(c.in), c.want) << c.in;
}

TEST(ExecutablePath, NamesThisProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->is_absolute());
  // Resolving links may lead to a different folder, so only the file names are compared.
  EXPECT_EQ(p->filename(), ReportedExecutablePath().value().filename());
}

}  // namespace
}  // namespace corvane::platform

/*
 * Checks the quoting and splitting of Windows command lines against fixed texts and against each
 * other, and the flags PrepareCmd sets. Both functions are plain text work, so these tests start
 * no process.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

TEST(WindowsCommandLine, QuotesAsCommandLineToArgvWReadsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // For a\"b c the blank asks for outer quotes, and the backslash before the inner quote grows to
  // three: one copied, one to double it, one to escape the quote.
  const Case cases[] = {
      {{"a"}, "a"},
      {{""}, "\"\""},
      {{"a b"}, "\"a b\""},
      {{"a\"b"}, "a\\\"b"},
      {{"a\\b"}, "a\\b"},
      {{"a b\\"}, "\"a b\\\\\""},
      {{"a\\\"b c"}, "\"a\\\\\\\"b c\""},
      {{"C:\\Program Files\\core\\sing-box.exe", "run", "-D", "C:\\a dir\\", "--disable-color"},
       "\"C:\\Program Files\\core\\sing-box.exe\" run -D \"C:\\a dir\\\\\" --disable-color"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine(c.argv), c.want);
    EXPECT_EQ(splitWindowsCommandLine(windowsCommandLine(c.argv)), c.argv) << c.want;
  }
}

TEST(WindowsCommandLine, SplitsParameterTextsAsCommandLineToArgvW) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // In a\\"b c" the two backslashes give one and the quote opens quoting, so the blank stays in
  // the argument. A quote left open runs to the end of the text.
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"--service-install", {"--service-install"}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\b", {"a\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a \"\"b\"", {"a \"b"}},
      {"\"\"", {""}},
      {"\"open", {"open"}},
      {"x\"y z\"w", {"xy zw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.want) << c.line;
}

TEST(WindowsCommandLine, RoundTripsAwkwardArguments) {
  // A fixed seed, so a failing round fails again in the next run.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', ' ', '\t', '"', '\\', 'z'};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> argv{"prog"};
    int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      std::string arg;
      // Lengths run from 0 to 6, so empty arguments are covered too.
      int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) arg += alphabet[rng() % sizeof alphabet];
      argv.push_back(arg);
    }
    ASSERT_EQ(splitWindowsCommandLine(windowsCommandLine(argv)), argv) << windowsCommandLine(argv);
  }
}

TEST(PrepareCmd, AsksForAHiddenStartInANewGroup) {
  Cmd cmd;
  PrepareCmd(cmd);
  EXPECT_TRUE(cmd.hidden);
  EXPECT_TRUE(cmd.newProcessGroup);
}

}  // namespace
}  // namespace corvane::platform

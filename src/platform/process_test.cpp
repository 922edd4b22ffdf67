#include "platform/process.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

// CommandLineToArgvW's rules (for arguments after the program name): 2n
// backslashes before a quote give n and the quote toggles quoting; 2n+1 give
// n and a literal quote; "" inside quotes is a literal quote; other
// backslashes are literal.
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to toggle quoting next.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesAsCommandLineToArgvWReadsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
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
    EXPECT_EQ(splitLikeWindows(windowsCommandLine(c.argv)), c.argv) << c.want;
  }
}

TEST(WindowsCommandLine, RoundTripsAwkwardArguments) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', ' ', '\t', '"', '\\', 'z'};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> argv{"prog"};
    int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      std::string arg;
      int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) arg += alphabet[rng() % sizeof alphabet];
      argv.push_back(arg);
    }
    ASSERT_EQ(splitLikeWindows(windowsCommandLine(argv)), argv) << windowsCommandLine(argv);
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

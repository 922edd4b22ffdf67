/*
 * Feeds windowsErrorText a table of made-up messages through a fake lookup, so the fallback order
 * is checked without calling the system.
 */
#include "common/system_error_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::common {
namespace {

TEST(WindowsErrorText, EnglishFirstThenTheUsersLanguageThenTheNumber) {
  struct Case {
    std::optional<std::string> english;
    std::optional<std::string> local;
    std::string want;
  };
  // Each row gives the English message, the local one and the expected text. The third and fifth
  // rows hold messages that are present but blank once trimmed, which must fall through just as
  // nullopt does.
  const Case cases[] = {
      {"Access is denied.\r\n", "Zugriff verweigert\r\n", "Access is denied"},
      {std::nullopt, "Zugriff verweigert.\r\n", "Zugriff verweigert"},
      {"\r\n", "Zugriff verweigert", "Zugriff verweigert"},
      {std::nullopt, std::nullopt, "winapi error #5"},
      {"", "", "winapi error #5"},
      {"The operation was canceled by the user. \r\n", std::nullopt, "The operation was canceled by the user"},
  };
  for (const auto& c : cases) {
    std::vector<bool> asked;
    std::string got = windowsErrorText(5, [&](bool english) {
      // Records the order of the requests, so the test can tell which language came first.
      asked.push_back(english);
      return english ? c.english : c.local;
    });
    EXPECT_EQ(got, c.want);
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.front()) << "English is asked for first";
  }
}

}  // namespace
}  // namespace corvane::common

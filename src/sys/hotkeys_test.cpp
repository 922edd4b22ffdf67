/*
 * Runs ParseCombo over a table of texts, comparing both halves of the combination on success and
 * the exact message on refusal.
 */
#include "sys/hotkeys.h"

#include <gtest/gtest.h>

namespace corvane::sys {
namespace {

TEST(ParseComboTest, Table) {
  constexpr const char* kUnknown = "无法识别的组合键";
  constexpr const char* kNoModifier = "组合键至少要有 Ctrl、Alt、Shift 或 Win 中的一个";
  struct Case {
    const char* text;
    Combo want;
    // Null when the text must parse; otherwise want is not looked at.
    const char* error;
  };
  // F5 is 5 + 111 = 116, and F24 ends the range at 135. Modifiers ignore letter case but keys do
  // not, so "ctrl" passes while "k" and "space" are unknown. "K" alone is a known key, so it fails
  // for its missing modifier instead.
  const Case cases[] = {
      {"Ctrl+Alt+K", {kModControl | kModAlt, 'K'}, nullptr},
      {"  ctrl + ALT + K ", {kModControl | kModAlt, 'K'}, nullptr},
      {"CTRL+Shift+F5", {kModControl | kModShift, 116}, nullptr},
      {"Win+Space", {kModWin, 32}, nullptr},
      {"Ctrl+Ctrl+K", {kModControl, 'K'}, nullptr},
      {"Alt+Num5", {kModAlt, 101}, nullptr},
      {"Alt+5", {kModAlt, 53}, nullptr},
      {"Shift+BracketRight", {kModShift, 221}, nullptr},
      {"F5", {0, 116}, nullptr},
      {"F24", {0, 135}, nullptr},
      {"Ctrl+k", {}, kUnknown},
      {"Ctrl++K", {}, kUnknown},
      {"Hyper+K", {}, kUnknown},
      {"Ctrl+F25", {}, kUnknown},
      {"Ctrl+F01", {}, kUnknown},
      {"Ctrl+space", {}, kUnknown},
      {"", {}, kUnknown},
      {"K", {}, kNoModifier},
      {"Space", {}, kNoModifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCombo(c.text);
    if (c.error) {
      // Stops here on an unexpected success, since there would be no error to read below.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Mods, c.want.Mods);
      EXPECT_EQ(got->Key, c.want.Key);
    }
  }
}

}  // namespace
}  // namespace corvane::sys

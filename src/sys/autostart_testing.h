#pragma once
// Test helpers of the autostart entries: the Run value "Corvane" and its
// disabled mark, read and written in a registry as Windows keeps them.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "sys/autostart.h"

namespace corvane::sys::testing {

// The Run value's text; nothing when there is none.
inline std::optional<std::string> runValue(platform::Registry& registry) {
  auto key = registry.OpenKey(platform::Hive::CurrentUser, platform::kRunKey, platform::RegAccess::Read);
  if (!key) return std::nullopt;
  auto v = (*key)->GetString(kAutoStartName);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

inline void setRunValue(platform::Registry& registry, std::string_view text) {
  auto key = registry.CreateKey(platform::Hive::CurrentUser, platform::kRunKey, platform::RegAccess::Write);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->SetString(kAutoStartName, text));
}

// The mark Windows writes when the user switches the Run value off, with
// these bytes (zero bytes kept).
inline void setDisabledMark(platform::Registry& registry, std::string_view bytes) {
  auto key = registry.CreateKey(platform::Hive::CurrentUser, kStartupApprovedRunKey, platform::RegAccess::Write);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->SetBinary(kAutoStartName, bytes));
}

inline bool hasDisabledMark(platform::Registry& registry) {
  auto key = registry.OpenKey(platform::Hive::CurrentUser, kStartupApprovedRunKey, platform::RegAccess::Read);
  return key && (*key)->GetBinary(kAutoStartName).has_value();
}

}  // namespace corvane::sys::testing

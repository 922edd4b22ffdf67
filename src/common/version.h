/*
 * One compile-time version string, a single object across all includers.
 */
#pragma once
#include <string_view>

namespace corvane {
inline constexpr std::string_view kVersion = "2.6.4";
}

#pragma once
// Bytes as hexadecimal text (Go's hex.EncodeToString).

#include <string>
#include <string_view>

namespace corvane::common {

// Two lower-case hexadecimal digits a byte.
std::string hexLower(std::string_view bytes);

}  // namespace corvane::common

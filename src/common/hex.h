#pragma once
// Bytes as hexadecimal text (Go's hex.EncodeToString).

#include <string>
#include <string_view>

namespace corvane::common {

// Two lower-case hexadecimal digits a byte.
std::string hexLower(std::string_view bytes);

// The same digits appended to out, for writers that build their text in place
// (escapes such as \x1b or \u001b).
void appendHexLower(std::string& out, std::string_view bytes);

// Two upper-case digits a byte, appended to out: percent-encoding's form.
void appendHexUpper(std::string& out, std::string_view bytes);

}  // namespace corvane::common

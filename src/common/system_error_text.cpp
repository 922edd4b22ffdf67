/*
 * Tries a caller-supplied message lookup in two languages, tidies what it gives and falls back to
 * the bare number.
 */
#include "common/system_error_text.h"

#include <string_view>

namespace corvane::common {
namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

std::string windowsErrorText(unsigned long code,
                             const std::function<std::optional<std::string>(bool english)>& lookup) {
  for (bool english : {true, false}) {
    if (auto text = lookup(english)) {
      std::string t = trimmed(*text);
      // A message that trims to nothing, such as "\r\n", counts as missing, so the next language
      // is tried.
      if (!t.empty()) return t;
    }
  }
  return "winapi error #" + std::to_string(code);
}

}  // namespace corvane::common

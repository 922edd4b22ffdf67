#include "common/system_error_text.h"

namespace corvane::common {

// Linux has no table of Windows messages.
std::string systemErrorText(unsigned long code) {
  return windowsErrorText(code, [](bool) { return std::optional<std::string>(); });
}

}  // namespace corvane::common

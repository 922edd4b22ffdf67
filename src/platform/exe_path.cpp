/*
 * Strips the extended-length prefix from Windows paths by plain text comparison.
 */
#include "platform/exe_path.h"

namespace corvane::platform {

std::string withoutExtendedPrefix(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kPlain = "\\\\?\\";
  // Tested first, because the UNC form also begins with the plain prefix.
  if (path.size() > kUnc.size() && path.substr(0, kUnc.size()) == kUnc) {
    return "\\\\" + std::string(path.substr(kUnc.size()));
  }
  if (path.size() > kPlain.size() && path.substr(0, kPlain.size()) == kPlain)
    return std::string(path.substr(kPlain.size()));
  return std::string(path);
}

}  // namespace corvane::platform

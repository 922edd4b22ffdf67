#include "service/listener.h"

#include <cstdint>

namespace corvane::service {
namespace {

// A decimal number without leading zeros (or "0") not above max.
bool isNumber(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  return true;
}

}  // namespace

bool isSidString(std::string_view s) {
  if (!s.starts_with("S-1-")) return false;
  s.remove_prefix(4);
  int part = 0;
  for (;;) {
    const auto dash = s.find('-');
    const std::string_view number = s.substr(0, dash);
    // Windows writes an authority of 2^32 or more in hexadecimal; no user
    // SID has one.
    if (!isNumber(number, 0xFFFFFFFFull)) return false;
    ++part;
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  return part >= 2 && part <= 16;
}

std::string pipeSecurityDescriptor(const std::vector<std::string>& sids) {
  std::string sddl = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";
  for (const auto& sid : sids) {
    if (isSidString(sid)) sddl += "(A;;GRGW;;;" + sid + ")";
  }
  return sddl;
}

}  // namespace corvane::service

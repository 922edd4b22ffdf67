#include "common/hex.h"

namespace corvane::common {
namespace {

void appendHex(std::string& out, std::string_view bytes, const char (&digits)[17]) {
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
}

}  // namespace

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  appendHexLower(out, bytes);
  return out;
}

void appendHexLower(std::string& out, std::string_view bytes) { appendHex(out, bytes, "0123456789abcdef"); }

void appendHexUpper(std::string& out, std::string_view bytes) { appendHex(out, bytes, "0123456789ABCDEF"); }

}  // namespace corvane::common

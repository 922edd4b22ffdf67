// What the data protection of every system shares.
#include "platform/dataprotect.h"

#include <array>

namespace corvane::platform {

std::string dataProtectionEntropy() {
  // The text masked byte by byte; the volatile mask keeps the compiler from
  // folding it back into a literal.
  static constexpr std::array<unsigned char, 16> kMasked = {
      'C' ^ 0x5a, 'o' ^ 0x5a, 'r' ^ 0x5a, 'v' ^ 0x5a, 'a' ^ 0x5a, 'n' ^ 0x5a, 'e' ^ 0x5a, '.' ^ 0x5a,
      'P' ^ 0x5a, 'r' ^ 0x5a, 'o' ^ 0x5a, 'f' ^ 0x5a, 'i' ^ 0x5a, 'l' ^ 0x5a, 'e' ^ 0x5a, 's' ^ 0x5a};
  volatile unsigned char mask = 0x5a;
  std::string out(kMasked.size(), '\0');
  for (std::size_t i = 0; i < kMasked.size(); ++i) out[i] = static_cast<char>(kMasked[i] ^ mask);
  return out;
}

}  // namespace corvane::platform

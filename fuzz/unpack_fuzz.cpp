// libFuzzer harness for compressed subscription bodies: a body inflates to
// at most the output limit or comes back as it was, however it is damaged
// and however far it would expand.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "sub/unpack.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxOut = 1 << 20;
  std::string body(corvane::fuzz::asText(data, size));
  const std::string out = corvane::sub::unpack(body, kMaxOut);
  check(out == body || out.size() <= kMaxOut, "an inflated body stays within the limit");
  return 0;
}

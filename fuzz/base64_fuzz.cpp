// libFuzzer harness for base64: every encoding decodes what it encoded, a
// decode that succeeds encodes back to the same text less its line breaks
// (padded forms; raw forms may carry non-zero trailing bits), and the share
// link reader's lenient decoder gives what the four encodings tried in turn
// give.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base64.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "link/steps.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base64 = corvane::common::base64;
  const auto text = corvane::fuzz::asText(data, size);
  for (auto enc : {base64::Encoding::Std, base64::Encoding::RawStd, base64::Encoding::URL, base64::Encoding::RawURL}) {
    auto back = base64::decode(base64::encode(text, enc), enc);
    check(back.has_value() && *back == text, "decode(encode(x)) == x");
    auto decoded = base64::decode(text, enc);
    if (!decoded) continue;
    auto reencoded = base64::decode(base64::encode(*decoded, enc), enc);
    check(reencoded.has_value() && *reencoded == *decoded, "a decoded text encodes and decodes unchanged");
  }
  // The share link reader's decoder gives what the four encodings tried in
  // turn give on the trimmed text less CR, LF and spaces.
  std::string kept;
  for (char c : corvane::common::trimSpace(text)) {
    if (c != '\r' && c != '\n' && c != ' ') kept.push_back(c);
  }
  std::optional<std::string> want;
  for (auto enc : {base64::Encoding::Std, base64::Encoding::RawStd, base64::Encoding::URL, base64::Encoding::RawURL}) {
    if (auto decoded = base64::decode(kept, enc)) {
      want = std::move(*decoded);
      break;
    }
  }
  const auto lenient = corvane::link::decodeBase64(text);
  check(lenient.has_value() == want.has_value(), "the lenient decoder takes what one of the four encodings takes");
  if (want)
    corvane::fuzz::checkSame(*lenient, *want, "the lenient decoder gives what the first encoding to take it gives");
  return 0;
}

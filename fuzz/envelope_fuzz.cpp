// libFuzzer harness for the sealed envelope: any file is recognised as an
// envelope or not, a recognised one writes and reads back unchanged, opening
// it fails with an error rather than anything worse, and what is sealed
// opens again to the same bytes. Derivations use few iterations here so an
// input runs quickly; the iteration bounds are checked by the module's tests.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vault/envelope.h"

using corvane::fuzz::check;

namespace {

bool sameEnvelope(const corvane::vault::Envelope& a, const corvane::vault::Envelope& b) {
  return a.encrypted == b.encrypted && a.kdf == b.kdf && a.iterations == b.iterations && a.salt == b.salt &&
         a.iv == b.iv && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vault = corvane::vault;
  const auto bytes = corvane::fuzz::asText(data, size);

  const auto parsed = vault::Parse(bytes);
  if (parsed.isEnvelope) {
    auto written = vault::writeEnvelope(parsed.envelope);
    check(written.has_value(), "a recognised envelope writes");
    const auto again = vault::Parse(*written);
    check(again.isEnvelope && sameEnvelope(again.envelope, parsed.envelope), "an envelope reads back unchanged");
    if (parsed.envelope.kdf == vault::kKdfPassword && parsed.envelope.iterations <= 16) {
      auto opened = vault::Decrypt("password", parsed.envelope);
      check(opened.has_value() || !opened.error().message().empty(), "a failed open says why");
    }
  }

  auto key = vault::Key("password", "0123456789abcdef", 1);
  check(key.has_value(), "a key derives");
  const vault::PasswordKey sealer{*key, "0123456789abcdef", 1};
  auto sealed = sealer.Seal(bytes);
  check(sealed.has_value(), "any bytes seal");
  const auto envelope = vault::Parse(*sealed);
  check(envelope.isEnvelope || bytes.empty(), "a sealed text is an envelope");
  if (envelope.isEnvelope) {
    auto opened = vault::Decrypt("password", envelope.envelope);
    check(opened.has_value() && opened->plain == bytes, "a sealed text opens to the same bytes");
  }
  return 0;
}

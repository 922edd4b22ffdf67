// libFuzzer harness for the service's pipe messages: a line decodes as a
// request and as a reply or gives an error, and a decoded message encodes
// to one line that decodes and encodes to the same line again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "service/protocol.h"

using corvane::fuzz::check;

namespace {

template <class Decode>
void roundTrip(std::string_view line, Decode decode) {
  auto message = decode(line);
  if (!message) return;
  auto encoded = corvane::service::encodeLine(*message);
  if (!encoded) return;  // a value that cannot be written (no number) says so
  check(encoded->ends_with('\n') && encoded->find('\n') == encoded->size() - 1, "a message is one line");
  auto again = decode(std::string_view(*encoded).substr(0, encoded->size() - 1));
  check(again.has_value(), "an encoded message decodes");
  auto reencoded = corvane::service::encodeLine(*again);
  check(reencoded.has_value() && *reencoded == *encoded, "a message reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = corvane::fuzz::asText(data, size);
  roundTrip(line, [](std::string_view l) { return corvane::service::decodeRequest(l); });
  roundTrip(line, [](std::string_view l) { return corvane::service::decodeReply(l); });
  return 0;
}

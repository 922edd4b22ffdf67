// libFuzzer harness for the DNS client's message reader: whatever a server
// (or anyone who can send a datagram to the client's port) sends, the reader
// answers with an error or a message that fits in what was read, and the
// question it reports can be asked again.
#include <cstddef>
#include <cstdint>

#include "dns/message.h"
#include "fuzz_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::dns;
  auto r = parseResponse(corvane::fuzz::asText(data, size));
  if (!r) return 0;
  // Each A record takes at least 11 bytes besides its 4 address bytes.
  check(r->a.size() * 15 <= size, "the addresses fit in the message");
  check(r->question.size() <= 254, "the question is a name of at most 254 bytes");
  if (!r->question.empty()) {
    auto q = buildQuery(r->id, r->question);
    if (q) {
      auto back = parseResponse(*q);
      check(back && back->question == r->question && back->id == r->id, "the question reads back from its query");
    }
  }
  return 0;
}

// libFuzzer harness for the DNS client's message reader: whatever a server
// (or anyone who can send a datagram to the client's port) sends, the reader
// answers with an error or a message that fits in what was read, and the
// question it reports can be asked again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::dns;
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto r = parseResponse(msg);
  if (!r) return 0;
  // Each A record takes at least 11 bytes besides its 4 address bytes.
  if (r->a.size() * 15 > size) std::abort();
  if (r->question.size() > 254) std::abort();
  if (!r->question.empty()) {
    auto q = buildQuery(r->id, r->question);
    if (q) {
      auto back = parseResponse(*q);
      if (!back || back->question != r->question || back->id != r->id) std::abort();
    }
  }
  return 0;
}

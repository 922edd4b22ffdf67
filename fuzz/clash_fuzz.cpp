// libFuzzer harness for Clash documents: the nodes, the dial-through chains,
// the remote providers and the extras of any document are read without
// failing, nodes and error exclude each other, and no chain is longer than
// the levels taken into account.
#include <cstddef>
#include <cstdint>

#include "clash/document.h"
#include "clash/extras.h"
#include "clash/providers.h"
#include "common/json.h"
#include "fuzz_check.h"
#include "link/node.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace clash = corvane::clash;
  namespace common = corvane::common;
  const auto text = corvane::fuzz::asText(data, size);

  const auto read = clash::parseClash(text);
  check(read.nodes.empty() == read.error.has_value(), "an error is set exactly when no node was read");
  for (const auto& node : read.nodes) {
    check(node.outbound != nullptr, "every node has an outbound");
    check(clash::viaLevels(*node.outbound) <= corvane::link::kMaxHops, "a chain has at most the counted levels");
    check(common::toJson(*node.outbound).has_value(), "every outbound writes as JSON");
    (void)corvane::link::Hops(*node.outbound);
  }
  (void)clash::ClashProviders(text);
  (void)clash::Parse(text);
  return 0;
}

// libFuzzer harness for Clash documents: the nodes, the dial-through chains,
// the remote providers and the extras of any document are read without
// failing, nodes and error exclude each other, and no chain is longer than
// the levels taken into account.
#include <cstddef>
#include <cstdint>

#include "clash/document.h"
#include "clash/extras.h"
#include "clash/providers.h"
#include "fuzz_check.h"
#include "link/node.h"
#include "node_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace clash = corvane::clash;
  const auto text = corvane::fuzz::asText(data, size);

  const auto read = clash::parseClash(text);
  corvane::fuzz::checkNodes(read.nodes, read.error);
  for (const auto& node : read.nodes) {
    const auto tree = node.outbound.tree();
    check(clash::viaLevels(*tree) <= corvane::link::kMaxHops, "a chain has at most the counted levels");
    (void)corvane::link::Hops(*tree);
  }
  (void)clash::ClashProviders(text);
  (void)clash::Parse(text);
  return 0;
}

// libFuzzer harness for share links: a link gives a node or an error, a
// node's name is valid UTF-8 and its outbound writes as JSON, the outbound's
// text (written without a tree) is the one its tree gives and needs no
// further ForCore, and a node written back as a link reads again as the
// same node.
#include <cstddef>
#include <cstdint>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "link/export.h"
#include "link/outbound.h"
#include "link/parse.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = corvane::common;
  namespace link = corvane::link;
  auto node = link::Parse(corvane::fuzz::asText(data, size));
  if (!node) return 0;
  check(static_cast<bool>(node->outbound), "a parsed node has an outbound");
  check(common::validUtf8(node->name), "a parsed node's name is valid UTF-8");
  const common::SharedJson tree = node->outbound.tree();
  check(!tree->contains("tag"), "a parsed outbound has no tag");
  check(common::toJson(*tree).has_value(), "a parsed outbound writes as JSON");
  check(node->outbound == common::CompactJson(*tree), "a parsed outbound's text is its tree's compact text");
  check(link::ForCore(tree) == tree, "a parsed outbound needs no further ForCore");

  // The first export may normalise; from then on the link is a fixed point.
  auto exported = link::Export(node->name, *tree);
  if (!exported) return 0;
  auto again = link::Parse(*exported);
  check(again.has_value(), "an exported link parses");
  auto exportedAgain = link::Export(again->name, *again->outbound.tree());
  check(exportedAgain.has_value(), "a node read from an exported link exports");
  auto third = link::Parse(*exportedAgain);
  check(third.has_value() && third->name == again->name && third->outbound == again->outbound,
        "an exported link reads back as the same node");
  return 0;
}

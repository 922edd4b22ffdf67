// libFuzzer harness for the YAML tree: a document reads into a tree within
// its depth and alias limits or gives an error, and every tree converts to
// JSON and to Go's text form. The limits are smaller than the defaults so
// that an input near them stays quick to run.
#include <cstddef>
#include <cstdint>

#include "common/yaml.h"
#include "fuzz_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace yaml = corvane::common::yaml;
  yaml::Limits limits;
  limits.maxDepth = 64;
  limits.maxAliasNodes = 20'000;
  auto root = yaml::parse(corvane::fuzz::asText(data, size), limits);
  if (!root) {
    check(root.error().message().starts_with("yaml: "), "a YAML error is worded like go-yaml's");
    return 0;
  }
  check(*root != nullptr, "a parsed document has a root");
  const yaml::Node& node = **root;
  check(node.height() <= limits.maxDepth + 1, "the tree is no deeper than the limit");
  check(node.expandedSize() <= size + limits.maxAliasNodes + 1, "aliases add no more nodes than the budget");
  (void)yaml::toJson(node);
  (void)yaml::goText(node);
  if (node.isMapping() || node.isNull()) {
    check(yaml::expectRecord(node).has_value(), "a mapping or an empty document is a record");
  }
  return 0;
}

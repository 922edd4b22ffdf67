// libFuzzer harness for content recognition: whatever is pasted, dropped or
// served as a subscription body is classified without failing, and reading
// it gives nodes or an error, never both and never neither, alike whether
// the nodes are gathered in a list or handed on one at a time.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/json_fields.h"
#include "common/utf8.h"
#include "content/content.h"
#include "fuzz_check.h"
#include "node_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = corvane::common;
  namespace content = corvane::content;
  const auto text = corvane::fuzz::asText(data, size);

  const auto classified = content::Classify(text);
  check(classified.kind == content::kKindNone || classified.kind == content::kKindSubscription ||
            classified.kind == content::kKindNodes,
        "a text is classified as one of the known kinds");
  check(classified.count >= 0, "a node count is not negative");
  check(common::toJsonText(classified).has_value(), "a classification writes as JSON");

  const auto body = content::ReadBody(text);
  check(common::validUtf8(body.text), "a prepared body is valid UTF-8");
  check(body.clash == nullptr || body.looksClash, "only a body that looks like Clash has a tree");

  const auto read = content::ParseContent(body);
  corvane::fuzz::checkNodes(read.nodes, read.error);

  // Handed on one at a time, the same nodes come in the same order, with
  // the same notes and the same error.
  std::vector<corvane::link::Node> handed;
  const auto summary =
      content::ParseContent(text, [&handed](corvane::link::Node&& node) { handed.push_back(std::move(node)); });
  check(summary.count == handed.size(), "the count is of the nodes handed on");
  check(summary.error.has_value() == read.error.has_value(), "the sink form fails when the list form does");
  if (summary.error) {
    corvane::fuzz::checkSame(summary.error->message(), read.error->message(), "both forms fail alike");
  } else {
    check(handed.size() == read.nodes.size(), "the sink form hands on as many nodes as the list holds");
    for (std::size_t i = 0; i < handed.size(); ++i) {
      corvane::fuzz::checkSame(handed[i].name, read.nodes[i].name, "the sink form's names are the list's");
      corvane::fuzz::checkSame(handed[i].outbound.text(), read.nodes[i].outbound.text(),
                               "the sink form's outbounds are the list's");
    }
  }
  check(summary.skipped == read.skipped, "the sink form notes the lines the list form notes");
  return 0;
}

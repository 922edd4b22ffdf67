// libFuzzer harness for content recognition: whatever is pasted, dropped or
// served as a subscription body is classified without failing, and reading
// it gives nodes or an error, never both and never neither.
#include <cstddef>
#include <cstdint>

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
  return 0;
}

// libFuzzer harness for sing-box JSON import: a document's proxy outbounds
// or one bare outbound become nodes whose outbounds write as JSON, and the
// DNS a document suggests is read without failing.
#include <cstddef>
#include <cstdint>

#include "clash/extras.h"
#include "common/json.h"
#include "content/content.h"
#include "fuzz_check.h"
#include "node_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = corvane::common;
  namespace content = corvane::content;
  const auto text = corvane::fuzz::asText(data, size);

  const auto read = content::parseSingBoxJSON(text);
  corvane::fuzz::checkNodes(read.nodes, read.error);
  if (auto one = content::singOutbound(text)) {
    check(one->outbound && common::toJson(*one->outbound.tree()).has_value(), "a bare outbound writes as JSON");
  }
  (void)corvane::clash::ParseSingBox(text);
  return 0;
}

// libFuzzer harness for the node file reader: a document reads or gives an
// error (a sealed-looking one that is no envelope included), a document
// read once writes and reads back to the same text, and the backup summary
// of any document is counted without failing.
#include <cstddef>
#include <cstdint>

#include "common/json_fields.h"
#include "fuzz_check.h"
#include "store/profiles.h"
#include "store/store.h"
#include "store/transfer.h"

using corvane::common::toJsonText;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = corvane::store;
  const auto bytes = corvane::fuzz::asText(data, size);

  (void)store::SummarizeData(bytes);
  store::Data d;
  if (!store::decodeData(bytes, d)) return 0;
  auto written = toJsonText(d);
  if (!written) return 0;  // a float that is no number cannot be stored, and says so
  store::Data again;
  check(store::decodeData(*written, again).has_value(), "a written node file reads");
  auto rewritten = toJsonText(again);
  check(rewritten.has_value() && *rewritten == *written, "a node file reads back unchanged");
  return 0;
}

// libFuzzer harness for the node file reader: a document reads or gives an
// error (a sealed-looking one that is no envelope included), reading it as
// it is parsed gives what reading its whole tree gives (records or first
// error), a document read once writes and reads back to the same text, and
// the backup summary of any document is counted without failing.
#include <cstddef>
#include <cstdint>

#include "common/json_fields.h"
#include "fuzz_check.h"
#include "store/profiles.h"
#include "store/store.h"
#include "store/transfer.h"

using corvane::common::toJsonText;
using corvane::fuzz::check;
using corvane::fuzz::checkSame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = corvane::store;
  const auto bytes = corvane::fuzz::asText(data, size);

  (void)store::SummarizeData(bytes);
  store::Data d;
  const auto read = store::decodeData(bytes, d);
  if (auto doc = corvane::common::parseJson(bytes)) {
    const auto* sealed = corvane::common::findKey(*doc, "encrypted");
    if (!(sealed && sealed->is_boolean() && sealed->get<bool>())) {
      store::Data whole;
      const auto want = store::readValue(std::move(*doc), whole);
      check(read.has_value() == want.has_value(), "the node list read as parsed succeeds as the tree read");
      if (!want) {
        checkSame(read.error().message(), want.error().message(), "the node list read as parsed fails alike");
      } else {
        check(d == whole, "the node list read as parsed gives the records of the tree read");
      }
    }
  } else {
    check(!read.has_value(), "a text that does not parse does not read");
  }
  if (!read) return 0;
  auto written = toJsonText(d);
  if (!written) return 0;  // a float that is no number cannot be stored, and says so
  store::Data again;
  check(store::decodeData(*written, again).has_value(), "a written node file reads");
  auto rewritten = toJsonText(again);
  check(rewritten.has_value() && *rewritten == *written, "a node file reads back unchanged");
  return 0;
}

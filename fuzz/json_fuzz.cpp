// libFuzzer harness for the JSON reader: a text parses or gives an error
// (never an exception), and what parses writes out and reads back as the
// same value, in both the compact and the indented form.
#include <cstddef>
#include <cstdint>

#include "common/json.h"
#include "fuzz_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = corvane::common;
  auto value = common::parseJson(corvane::fuzz::asText(data, size));
  if (!value) return 0;
  const auto canonical = common::canonicalJson(*value);
  for (bool indent : {false, true}) {
    auto written = common::toJson(*value, indent);
    check(written.has_value(), "a parsed value writes");
    auto back = common::parseJson(*written);
    check(back.has_value(), "a written value parses");
    check(common::canonicalJson(*back) == canonical, "a value reads back unchanged");
  }
  return 0;
}

// libFuzzer harness for the JSON reader: a text parses or gives an error
// (never an exception), what parses writes out and reads back as the same
// value, in both the compact and the indented form, and a parse that hands
// the top-level arrays on element by element gives the same value (put back
// together) or the same error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/json.h"
#include "fuzz_check.h"

using corvane::fuzz::check;
using corvane::fuzz::checkSame;

namespace {

namespace common = corvane::common;

// Takes every top-level array and keeps its elements by key.
struct Collector : common::JsonArrayReceiver {
  std::map<std::string, common::json> arrays;
  common::json* current = nullptr;

  bool takes(std::string_view) const override { return true; }
  void begin(std::string_view key) override {
    current = &arrays.insert_or_assign(std::string(key), common::json::array()).first->second;
  }
  void element(common::json&& v) override { current->push_back(std::move(v)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::asText(data, size);
  auto value = common::parseJson(text);
  Collector collector;
  auto split = common::parseJson(text, collector);
  check(split.has_value() == value.has_value(), "a parse handing arrays on succeeds as a whole parse");
  if (!value) {
    checkSame(split.error().message(), value.error().message(), "a parse handing arrays on fails alike");
    return 0;
  }
  const auto canonical = common::canonicalJson(*value);
  for (auto& [key, items] : collector.arrays) {
    // A later value of another kind under the key replaced the array.
    if ((*split)[key].is_array()) (*split)[key] = std::move(items);
  }
  checkSame(common::canonicalJson(*split), canonical, "a parse handing arrays on gives the same value");
  for (bool indent : {false, true}) {
    auto written = common::toJson(*value, indent);
    check(written.has_value(), "a parsed value writes");
    auto back = common::parseJson(*written);
    check(back.has_value(), "a written value parses");
    check(common::canonicalJson(*back) == canonical, "a value reads back unchanged");
  }
  return 0;
}

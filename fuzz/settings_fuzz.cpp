// libFuzzer harness for the settings file reader: a file reads over the
// defaults or gives an error, and settings read once write and read back
// equal.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/json.h"
#include "fuzz_check.h"
#include "store/settings.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = corvane::store;
  auto settings = store::decodeSettingsFile(corvane::fuzz::asText(data, size));
  if (!settings) return 0;
  corvane::common::JsonWriter w;
  writeJson(w, *settings);
  auto written = std::move(w).result();
  check(written.has_value(), "read settings write");
  auto again = store::decodeSettingsFile(*written);
  check(again.has_value(), "written settings read");
  check(*again == *settings, "settings read back equal");
  return 0;
}

// libFuzzer harness for the settings file reader: a file reads over the
// defaults or gives an error, and settings as every load leaves them
// (normalised, migrations run) write and read back equal.
#include <cstddef>
#include <cstdint>

#include "common/json_fields.h"
#include "fuzz_check.h"
#include "store/settings.h"

using corvane::common::toJsonText;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = corvane::store;
  auto settings = store::decodeSettingsFile(corvane::fuzz::asText(data, size));
  if (!settings) return 0;
  settings->Normalize();
  auto written = toJsonText(*settings);
  check(written.has_value(), "read settings write");
  auto again = store::decodeSettingsFile(*written);
  check(again.has_value(), "written settings read");
  again->Normalize();
  if (*again != *settings)
    corvane::fuzz::checkSame(*written, toJsonText(*again).value_or(""), "settings read back equal");
  return 0;
}

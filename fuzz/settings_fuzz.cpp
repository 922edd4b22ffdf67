// libFuzzer harness for the settings file reader: a file reads over the
// defaults or gives an error, and settings as every load leaves them
// (normalised, migrations run) write and read back equal.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/json.h"
#include "fuzz_check.h"
#include "store/settings.h"

using corvane::fuzz::check;

namespace {

corvane::common::Result<std::string> write(const corvane::store::Settings& s) {
  corvane::common::JsonWriter w;
  writeJson(w, s);
  return std::move(w).result();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = corvane::store;
  auto settings = store::decodeSettingsFile(corvane::fuzz::asText(data, size));
  if (!settings) return 0;
  settings->Normalize();
  auto written = write(*settings);
  check(written.has_value(), "read settings write");
  auto again = store::decodeSettingsFile(*written);
  check(again.has_value(), "written settings read");
  again->Normalize();
  if (*again != *settings) corvane::fuzz::checkSame(*written, write(*again).value_or(""), "settings read back equal");
  return 0;
}

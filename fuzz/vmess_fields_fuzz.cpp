// libFuzzer harness for the direct reader of vmess link payloads: it takes
// and refuses exactly what the JSON tree reading takes and refuses, and
// gives the same field texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "link/testing/vmess_reference.h"
#include "link/vmess_fields.h"

using corvane::fuzz::check;
using corvane::fuzz::checkSame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = corvane::fuzz::asText(data, size);
  const auto want = corvane::link::testing::vmessFieldsFromTree(payload);
  const auto fields = corvane::link::readVMessFields(payload);
  check(fields.has_value() == want.has_value(), "the payload is taken exactly when it is a JSON object");
  if (!want) return 0;
  std::size_t i = 0;
  for (const auto& [key, member] : corvane::link::testing::kVMessFieldMembers) {
    checkSame((*fields).*member, (*want)[i++], key.data());
  }
  return 0;
}

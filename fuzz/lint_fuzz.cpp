// libFuzzer harness for the configuration lint: any JSON document, however
// malformed as a configuration, is checked without failing, and every
// finding is a non-empty line of text.
#include <cstddef>
#include <cstdint>

#include "common/json.h"
#include "common/utf8.h"
#include "config/lint.h"
#include "fuzz_check.h"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = corvane::common::parseJson(corvane::fuzz::asText(data, size));
  if (!doc) return 0;
  for (const auto& finding : corvane::config::lintConfig(*doc)) {
    check(!finding.empty(), "a finding says something");
    check(finding.find('\n') == std::string::npos, "a finding is one line");
  }
  return 0;
}

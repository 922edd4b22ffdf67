// libFuzzer harness for the service's configuration gate: whatever a start
// request carries, the gate answers with an error or with a text that passes
// it again unchanged, never naming a rule-set file outside its pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/gate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto approved = approveText(text, "/svc/run", "/svc/run/rule-set");
  if (!approved) return 0;
  for (const auto& name : approved->ruleSets) {
    if (!isRuleSetFileName(name)) std::abort();
  }
  auto again = approveText(approved->text, "/svc/run", "/svc/run/rule-set");
  if (!again || again->text != approved->text || again->ruleSets != approved->ruleSets) std::abort();
  return 0;
}

#include "gost/relay.h"

#include "i18n/i18n.h"

namespace corvane::gost {

common::Result<std::shared_ptr<Relay>> startRelay() {
  // This build carries no relay yet: a configuration that needs one fails
  // with a plain reason instead of reaching the core with keys it refuses.
  return common::fail(i18n::T("此版本不含 gost-plugin 中转"));
}

}  // namespace corvane::gost

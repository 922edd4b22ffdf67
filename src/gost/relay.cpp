/*
 * Starts a relay as a new session of the process-wide hub, passing errors on.
 */
#include "gost/relay.h"

#include "gost/session.h"

namespace corvane::gost {

common::Result<std::shared_ptr<Relay>> startRelay() {
  auto s = processHub()->newSession();
  if (!s) return common::fail(s.error());
  return std::shared_ptr<Relay>(std::move(*s));
}

}  // namespace corvane::gost

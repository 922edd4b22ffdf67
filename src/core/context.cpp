/*
 * Derives shorter limits from a context and reports how it ended. SteadyTime::max() means no
 * deadline, so it is tested before any subtraction or comparison with the clock.
 */
#include "core/context.h"

namespace corvane::core {

Context Context::withTimeout(common::Duration d) const {
  auto now = std::chrono::steady_clock::now();
  // Guard the addition: a huge duration means no new limit.
  common::SteadyTime until = d >= common::SteadyTime::max() - now ? common::SteadyTime::max() : now + d;
  return withDeadline(until);
}

// With 5 s left, a cap of 2 s gives 2 s and a cap of 10 s gives 5 s; the result is not negative
// for a passed deadline.
common::Duration Context::remaining(common::Duration cap) const {
  if (deadline == common::SteadyTime::max()) return cap;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= common::Duration::zero()) return common::Duration::zero();
  return left < cap ? left : cap;
}

bool Context::expired() const {
  return deadline != common::SteadyTime::max() && std::chrono::steady_clock::now() >= deadline;
}

common::Status Context::err() const {
  // Cancellation is tested first, so it wins when the deadline has passed too.
  if (canceled()) return std::unexpected(canceledError());
  if (expired()) return std::unexpected(deadlineError());
  return common::ok();
}

common::Error canceledError() { return common::Error("context canceled", std::string(kCanceledCode)); }

common::Error deadlineError() { return common::Error("context deadline exceeded", std::string(kDeadlineExceededCode)); }

}  // namespace corvane::core

#pragma once
// The cancellable context of a core call: the caller's stop token and a
// deadline. Calls derive shorter contexts for their own time limits.

#include <chrono>
#include <stop_token>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process.h"

namespace corvane::core {

// Codes of the errors of a context that ended: err.is(kCanceledCode).
using platform::kCanceledCode;
using platform::kDeadlineExceededCode;

struct Context {
  std::stop_token stop;
  common::SteadyTime deadline = common::SteadyTime::max();

  Context() = default;
  Context(std::stop_token s) : stop(std::move(s)) {}  // NOLINT: a token is a context
  Context(std::stop_token s, common::SteadyTime d) : stop(std::move(s)), deadline(d) {}

  // The same stop token with the earlier of this deadline and now + d.
  Context withTimeout(common::Duration d) const;
  Context withDeadline(common::SteadyTime d) const { return Context(stop, d < deadline ? d : deadline); }

  // Time left until the deadline, at most cap (cap without a deadline);
  // zero once it has passed. For the time limits of requests made under
  // this context.
  common::Duration remaining(common::Duration cap) const;

  bool canceled() const { return stop.stop_requested(); }
  bool expired() const;
  // The error of an ended context ("context canceled" or "context deadline
  // exceeded"); nothing while it runs.
  [[nodiscard]] common::Status err() const;
};

common::Error canceledError();
common::Error deadlineError();

}  // namespace corvane::core

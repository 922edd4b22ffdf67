/*
 * Passes one result from Keep to Take, each working under the slot's lock, so a kept result is
 * handed out at most once.
 */
#include "sub/pending.h"

namespace corvane::sub {

void Pending::Keep(std::string address, Result result) {
  auto s = slot.lock();
  s->url = std::move(address);
  s->res = std::move(result);
  s->at = clock.steadyNow();
}

std::optional<Result> Pending::Take(std::string_view address) {
  std::optional<Result> out;
  auto s = slot.lock();
  if (s->res && address == s->url && clock.steadyNow() - s->at <= kLifetime) out = std::move(s->res);
  s->url.clear();
  // Needed after a hit as well: an optional that was moved from still reports that it holds a
  // value.
  s->res.reset();
  return out;
}

}  // namespace corvane::sub

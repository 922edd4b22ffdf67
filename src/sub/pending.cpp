#include "sub/pending.h"

namespace corvane::sub {

void Pending::Keep(std::string address, Result result) {
  std::lock_guard lock(mu);
  url = std::move(address);
  res = std::move(result);
  at = clock.steadyNow();
}

std::optional<Result> Pending::Take(std::string_view address) {
  std::optional<Result> out;
  std::lock_guard lock(mu);
  if (res && address == url && clock.steadyNow() - at <= kLifetime) out = std::move(res);
  url.clear();
  res.reset();
  return out;
}

}  // namespace corvane::sub

#pragma once
// One fetched subscription waiting for its group name: kept when a new
// subscription brings no name, taken when the user names it. There is no
// timer; an expired result stays until the next Keep or Take.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/guarded.h"
#include "sub/fetch.h"

namespace corvane::sub {

class Pending {
 public:
  // How long a kept result counts (exactly this long still counts).
  static constexpr common::Duration kLifetime = std::chrono::seconds(300);

  explicit Pending(common::Clock& c = common::systemClock()) : clock(c) {}

  // Keeps the result for the address, replacing whatever waited.
  void Keep(std::string url, Result res);
  // The waiting result when it was kept for exactly this address no more
  // than kLifetime ago; the slot is empty afterwards in every case.
  std::optional<Result> Take(std::string_view url);

 private:
  struct Slot {
    std::string url;  // "" when empty
    std::optional<Result> res;
    common::SteadyTime at{};
  };
  common::Clock& clock;
  common::Locked<Slot> slot;
};

}  // namespace corvane::sub

#pragma once
// The member of a speed or fallback policy group, picked by measurement:
// the running core holds a plain selector for such a group, and when the
// group is due (timed tests) the application measures its members through a
// temporary test core, chooses one, switches the core's selector to it and
// stores it as the group's pick, so that the next configuration starts with
// it.
//
// A pick uses the single test slot of the node tests and sends the same
// events (latency-begin ... latency-done, speed-begin ... speed-done), so
// the page shows it like any other test run. Unlike the user's own tests,
// which fail at once when the slot is taken, a pick waits for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "autotest/group.h"
#include "core/context.h"
#include "store/profiles.h"
#include "store/settings.h"
#include "testrun/runners.h"

namespace corvane::core {
class Process;
}

namespace corvane::app {

// A pick waits for the slot in steps of this, at most kSlotWaitLimit.
inline constexpr auto kSlotRetry = std::chrono::seconds(5);
inline constexpr auto kSlotWaitLimit = std::chrono::seconds(600);

struct SpeedPickHooks {
  // The measurements of a pick, with the pick's own work folder; the test
  // runners through a temporary core unless a test scripts them.
  std::function<void(const core::Context&, const std::filesystem::path& folder, const std::vector<store::Profile>&,
                     const store::Settings&, const testrun::Progress&)>
      testURL;
  std::function<void(const core::Context&, const std::filesystem::path& folder, const std::vector<store::Profile>&,
                     const store::Settings&, const testrun::SpeedProgress&)>
      testSpeed;
};

class SpeedPick final : public Component {
 public:
  explicit SpeedPick(App& app);
  ~SpeedPick() override;
  void stop() override;

  SpeedPickHooks& hooks() { return hooks_; }

  // Measures the members of the group (latency, then unless latencyOnly
  // the speed of the best few), chooses one, selects it in the core of proc
  // and stores it. A busy slot is waited for; cancel (the run's end) ends
  // the pick after the events already sent, without a choice.
  void pickBySpeed(const std::shared_ptr<core::Process>& proc, bool latencyOnly, const autotest::Group& g,
                   std::stop_token cancel);

  // Takes the single test slot, waiting for it in kSlotRetry steps up to
  // kSlotWaitLimit. Nothing when the wait ran out, the core of proc ended
  // or cancel was requested. The slot's run ends when the core ends.
  [[nodiscard]] std::optional<std::stop_source> testSlot(const std::shared_ptr<core::Process>& proc,
                                                         std::stop_token cancel);

 private:
  App& app_;
  SpeedPickHooks hooks_;
  // Last: the slot watchers go first.
  Tasks tasks_;
};

}  // namespace corvane::app

#pragma once
// Latency and speed tests and availability checks of stored nodes, as the
// user starts them from the node lists, the pickers, the tray or a hotkey. The measuring is done by
// the test runners (testrun/runners.h); this part decides which nodes go to
// which runner, stores each result in memory (the store writes them once at
// the end of the run), tells the page through events, and sorts after a
// test when asked.
//
// One test at a time: a run holds the single test slot (RunState's
// testCancel) from its start until its end step has run; a second test
// started meanwhile fails at once with "正在测试，请稍候". StopTest cancels
// the holder, which frees the slot when its runner has returned. The slot
// is shared with the availability checks and the speed pick of policy
// groups (takeSlot / freeSlot).
//
// Events: latency-begin / speed-begin / unlock-begin (TestBegin),
// latency-start / speed-start / unlock-start (node id), latency
// (LatencyResult), speed-tick and speed (speedtest::Result), unlock
// (testrun::UnlockResult), latency-done / speed-done / unlock-done (no
// payload).
//
// Operations: TestLatency, TestSpeed, StopTest, GetSpeeds, TestChain,
// UnlockServices, CheckUnlock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "config/node_dns.h"
#include "speedtest/result.h"
#include "store/profiles.h"
#include "store/settings.h"
#include "testrun/results.h"
#include "testrun/runners.h"

namespace corvane::store {
class Store;
}

namespace corvane::app {

// What the page learns when a run takes the slot.
struct TestBegin {
  std::vector<std::int64_t> ids{};             // in request order
  std::string mode{};                          // "tcp", "url" or "" (speed)
  std::map<std::string, std::string> names{};  // node id as text -> name
  std::string group{};                         // the one group all nodes come from, else ""
};
void writeJson(common::JsonWriter& w, const TestBegin& v);

// One service an availability check covers.
struct UnlockService {
  std::string id{};
  std::string name{};
};
void writeJson(common::JsonWriter& w, const UnlockService& v);

struct NodeTestsHooks {
  // After every latency result: refreshes an open tray pop-up. Unset:
  // nothing.
  std::function<void()> trayLive;
  // Where the runners reach beyond the temporary core.
  testrun::Env env{};
};

class NodeTests final : public Component {
 public:
  explicit NodeTests(App& app);
  ~NodeTests() override;
  // Ends the runs and chain tests (they call the exit check and the
  // server regions).
  void stop() override;

  NodeTestsHooks& hooks() { return hooks_; }

  // ---- Exported ----------------------------------------------------------------

  // mode "tcp" measures what a plain connection can tell by TCP and the
  // rest through a temporary core; sortAfter "default" or "latency" sorts
  // each tested group when the run was not stopped. Returns once the run
  // has started.
  [[nodiscard]] common::Status TestLatency(const std::vector<std::int64_t>& ids, const std::string& mode,
                                           const std::string& sortAfter);
  [[nodiscard]] common::Status TestSpeed(const std::vector<std::int64_t>& ids);
  // Cancels the run that holds the slot; the run frees it when it ends.
  void StopTest();
  // The stored speed results (bytes 0).
  [[nodiscard]] common::Result<std::vector<speedtest::Result>> GetSpeeds() const;
  // The latency of an unsaved chain of these hops, first hop first; stores
  // nothing and sends no event. Runs beside a slot holder.
  [[nodiscard]] common::Result<testrun::LatencyResult> TestChain(const std::vector<std::int64_t>& hops);
  // The services of an availability check, in the order of its results.
  std::vector<UnlockService> UnlockServices() const;
  // Starts an availability check of the nodes; returns once it has
  // started. Results stay in memory until the check's end writes them.
  [[nodiscard]] common::Status CheckUnlock(const std::vector<std::int64_t>& ids);

  // ---- For other parts -----------------------------------------------------------

  // A latency test of the whole group with the test settings (tray,
  // hotkey).
  [[nodiscard]] common::Status testGroup(std::int64_t groupId);
  TestBegin testBegin(const store::Store& st, const std::vector<store::Profile>& nodes, const std::string& mode) const;
  // Stores a final speed result stamped with the current time and sends
  // "speed".
  void setSpeed(speedtest::Result r);

  // Takes the single test slot in one step under mu: the run's cancel, or
  // "正在测试，请稍候" when another run holds it.
  [[nodiscard]] common::Result<std::stop_source> takeSlot();
  // Cancels the run and frees the slot (its end step).
  void freeSlot(std::stop_source& run);

  // A folder of this run's own in the cache folder: runs that overlap (a
  // test and a chain test) never remove each other's files.
  std::filesystem::path runFolder(std::string_view kind) const;
  // Removes a run's folder; a folder that cannot go now goes with the
  // clean-up of the cache folder at the next start.
  void clearFolder(const std::filesystem::path& folder);

 private:
  struct Run;
  struct LatencyRun;
  // Takes the slot for the testable nodes of the ids and tells the page
  // (the begin event, then the state).
  [[nodiscard]] common::Status openRun(Run& run, const std::vector<std::int64_t>& ids, std::string_view beginEvent,
                                       const std::string& mode);
  // Runs work and then end on a task of its own; end runs also when work
  // throws and, at once, when no task can start (the program is closing).
  void spawnRun(std::stop_source run, std::function<void()> work, std::function<void()> end);
  void measureLatency(LatencyRun& run);
  void onLatency(testrun::LatencyResult r);
  void endLatency(LatencyRun& run);
  void measureSpeed(Run& run);
  void checkUnlock(Run& run);

  App& app_;
  NodeTestsHooks hooks_;
  // Ends the chain tests when the program goes.
  std::stop_source life_;
  // Last: the workers go first, while everything they use exists.
  Tasks tasks_;
};

}  // namespace corvane::app

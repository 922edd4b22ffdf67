/*
 * Measures latency, speed and availability of stored nodes, and the latency of a chain still being
 * edited. A batch test starts in openRun, which picks the nodes and takes the single test slot in
 * the app state; spawnRun then does the work on a task and calls an end function that frees the
 * slot and sends the done event. StopTest and the program's end both cancel through the run's stop
 * source. The runners report by callbacks that store results and emit events. TestChain takes no
 * slot and keeps its caller waiting for the result.
 */
#include "app/node_tests.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "app/chain_check.h"
#include "app/connection.h"
#include "app/exit_check.h"
#include "app/node_dns.h"
#include "app/regions.h"
#include "common/files.h"
#include "common/format.h"
#include "core/context.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "unlock/unlock.h"

namespace corvane::app {

using i18n::T;
using namespace std::chrono_literals;

namespace {

// The id of the unsaved chain that TestChain measures: above any id the
// store hands out.
constexpr std::int64_t kChainTestID = std::int64_t{1} << 40;

// Speed and unlock runs pass an empty mode, which is left out of the JSON.
constexpr auto kTestBeginFields = std::tuple{
    common::field("ids", &TestBegin::ids),
    common::field("mode", &TestBegin::mode, common::Omit::Empty),
    common::field("names", &TestBegin::names),
    common::field("group", &TestBegin::group),
};

// The stored nodes of the ids that can be measured, in request order, each
// once; information entries are no servers.
std::vector<store::Profile> testable(const store::Store& st, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> seen;
  std::vector<store::Profile> out;
  for (auto& p : store::WithoutInfo(st.ProfilesByIDs(ids))) {
    // insert reports true only for an id not seen yet: 5, 7, 5 becomes 5, 7.
    if (seen.insert(p.id).second) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::int64_t> idsOf(const std::vector<store::Profile>& nodes) {
  std::vector<std::int64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& p : nodes) ids.push_back(p.id);
  return ids;
}

// Shared by all kinds of run and atomic, because TestChain can ask for a folder while a batch is
// running. It starts at 0 again with each start of the program, so folder names repeat between
// starts.
std::atomic<std::uint64_t> runCounter{0};

// The nodes a run can measure; each chain whose hops cannot be expanded
// goes to broken with its error instead.
std::vector<store::Profile> withoutBrokenChains(
    const store::Store& st, std::vector<store::Profile> nodes,
    const std::function<void(const store::Profile&, const common::Error&)>& broken) {
  std::vector<store::Profile> out;
  for (auto& p : nodes) {
    if (auto error = chainError(st, p)) {
      // The chain is reported on its own and left out, so the other nodes are still measured.
      broken(p, *error);
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

void writeJson(common::JsonWriter& w, const TestBegin& v) { common::writeFields(w, v, kTestBeginFields); }

void writeJson(common::JsonWriter& w, const UnlockService& v) {
  common::writeFields(w, v,
                      std::tuple{common::field("id", &UnlockService::id), common::field("name", &UnlockService::name)});
}

// ---- The run of a latency test ---------------------------------------------------

struct NodeTests::Run {
  std::stop_source stop;  // the slot's cancel
  // Held here so that the store outlives the run, including its end function.
  std::shared_ptr<store::Store> st;
  // Not empty once openRun has succeeded.
  std::vector<store::Profile> nodes;
  // Read once when the run opens; later edits do not affect a run in progress.
  store::Settings settings;
};

// openRun fills the base part and TestLatency the rest, before the task starts.
struct NodeTests::LatencyRun : Run {
  std::string mode;
  // Empty means the groups are not sorted after the test.
  std::string sortAfter;
  std::vector<std::int64_t> groups;  // in order of first appearance
};

NodeTests::NodeTests(App& app) : app_(app) {
  // Receives the text of an exception that leaves a task, such as one that spawnRun rethrows after
  // ending the run.
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });

  Registry& ops = app.ops();
  ops.add("TestLatency", {"ids", "mode", "sortAfter"},
          [this](const std::vector<std::int64_t>& ids, const std::string& mode, const std::string& sortAfter) {
            return TestLatency(ids, mode, sortAfter);
          });
  ops.add("TestSpeed", {"ids"}, [this](const std::vector<std::int64_t>& ids) { return TestSpeed(ids); });
  ops.add("StopTest", [this] { StopTest(); });
  ops.add("GetSpeeds", [this] { return GetSpeeds(); });
  ops.add("TestChain", {"ids"}, [this](const std::vector<std::int64_t>& hops) { return TestChain(hops); });
  ops.add("UnlockServices", [this] { return UnlockServices(); });
  ops.add("CheckUnlock", {"ids"}, [this](const std::vector<std::int64_t>& ids) { return CheckUnlock(ids); });
}

NodeTests::~NodeTests() { stop(); }

// Two separate cancels are needed: life_ reaches a waiting TestChain, and stopAll reaches the
// batch tasks, whose life token cancels their run.
void NodeTests::stop() {
  life_.request_stop();
  tasks_.stopAll();
}

// ---- The slot ---------------------------------------------------------------------

common::Result<std::stop_source> NodeTests::takeSlot() {
  // The write lock is held from the check to the assignment, so two callers cannot both find the
  // slot free.
  auto s = app_.state().write();
  if (s->testCancel) return common::fail(T("正在测试，请稍候"));
  std::stop_source run;
  // Copies of a stop source share one state, so cancelling through this copy stops the run that
  // gets the returned one. The lambda is mutable because request_stop is not const.
  s->testCancel = [run]() mutable { run.request_stop(); };
  return run;
}

void NodeTests::freeSlot(std::stop_source& run) {
  // Requests a stop after a normal end too, so whoever needs to know whether the run was cancelled
  // must ask before this call.
  run.request_stop();
  app_.state().write()->testCancel = nullptr;
}

void NodeTests::StopTest() {
  std::function<void()> cancel;
  {
    auto s = app_.state().read();
    // A copy stays usable if the run ends and clears the slot meanwhile. The late call then only
    // stops that finished run's own source, not the next run's.
    cancel = s->testCancel;
  }
  // Called outside mu: cancelling runs the runners' stop callbacks.
  if (cancel) cancel();
}

TestBegin NodeTests::testBegin(const store::Store& st, const std::vector<store::Profile>& nodes,
                               const std::string& mode) const {
  TestBegin b;
  b.mode = mode;
  std::set<std::int64_t> groups;
  for (const auto& p : nodes) {
    b.ids.push_back(p.id);
    // JSON object keys are text, hence the id as a string.
    b.names[std::to_string(p.id)] = p.name;
    groups.insert(p.groupId);
  }
  // The group's name is given only when all nodes share one group: groups {3} give a name, {3, 5}
  // leave it empty.
  if (groups.size() == 1) {
    if (auto g = st.Group(*groups.begin())) b.group = g->name;
  }
  return b;
}

std::filesystem::path NodeTests::runFolder(std::string_view kind) const {
  // The counter is raised before use, so after four runs a speed test gets "speed-5". This only
  // makes the path, not the folder.
  return app_.cacheDir() / (std::string(kind) + "-" + std::to_string(++runCounter));
}

void NodeTests::spawnRun(std::stop_source run, std::function<void()> work, std::function<void()> end) {
  // The task keeps copies of the stop source and both functions, as the caller returns long before
  // the work is done.
  const bool started = tasks_.spawn([run, work, end](std::stop_token life) {
    // The program's end cancels the run too.
    std::stop_callback cancel(life, [run]() mutable { run.request_stop(); });
    try {
      work();
    } catch (...) {
      // The end function must run on this path too, or the slot would stay taken and each later
      // test would be refused. The rethrow then lets the task's fault function log the error.
      end();
      throw;
    }
    end();
  });
  // Without a task (the program is closing) the run ends at once.
  if (!started) end();
}

// ---- Latency ---------------------------------------------------------------------------

common::Status NodeTests::openRun(Run& run, const std::vector<std::int64_t>& ids, std::string_view beginEvent,
                                  const std::string& mode) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  run.nodes = testable(**st, ids);
  // Checked before the slot is taken, so there is nothing to free on this return.
  if (run.nodes.empty()) return common::fail(T("没有要测试的节点"));
  // Once this succeeds the slot is taken, and the caller must go on to spawnRun, whose end
  // function frees it.
  auto slot = takeSlot();
  if (!slot) return common::fail(slot.error());
  run.stop = std::move(*slot);
  run.st = *st;
  // Sent only after the slot is won, so a refused test never announces a beginning. It also
  // precedes the start events, since the work is not spawned yet.
  app_.emitValue(beginEvent, testBegin(**st, run.nodes, mode));
  app_.emitState();
  run.settings = (*st)->Settings();
  return {};
}

common::Status NodeTests::TestLatency(const std::vector<std::int64_t>& ids, const std::string& mode,
                                      const std::string& sortAfter) {
  auto run = std::make_shared<LatencyRun>();
  if (auto opened = openRun(*run, ids, "latency-begin", mode); !opened) return opened;
  run->mode = mode;
  run->sortAfter = sortAfter;
  // Nodes of groups 4, 2, 4 give the list 4, 2, so endLatency sorts each group once.
  for (const auto& p : run->nodes) {
    if (std::find(run->groups.begin(), run->groups.end(), p.groupId) == run->groups.end()) {
      run->groups.push_back(p.groupId);
    }
  }
  // Both lambdas share the run, which keeps it alive until the end function is done. The success
  // returned below says only that the test has begun.
  spawnRun(
      run->stop, [this, run] { measureLatency(*run); }, [this, run] { endLatency(*run); });
  return {};
}

// Splits the nodes between a plain TCP connection and a test through the core. Both passes use the
// same callbacks and differ only in the kind stamped on their results.
void NodeTests::measureLatency(LatencyRun& run) {
  const core::Context ctx(run.stop.get_token());
  const std::shared_ptr<store::Store> st = run.st;

  testrun::Progress base;
  base.Start = [this](std::int64_t id) { app_.emitValue("latency-start", id); };
  base.Member = [st](std::int64_t id) { return st->Profile(id); };
  // Without an ExitCheck component no exit look-up is asked for.
  base.Locate = [exit = app_.find<ExitCheck>()](std::int64_t id) { return exit && exit->wantsExitLookup(id); };
  base.GroupDNS = st->GroupDNS();
  // Copies the common callbacks and adds a Result that stamps the kind, so onLatency can store how
  // the value was measured.
  auto marked = [&](std::string kind) {
    testrun::Progress p = base;
    p.Result = [this, kind = std::move(kind)](const testrun::LatencyResult& r) {
      testrun::LatencyResult out = r;
      out.Kind = kind;
      onLatency(std::move(out));
    };
    return p;
  };

  if (auto* regions = app_.find<Regions>()) regions->startLocateServers(idsOf(run.nodes));

  std::vector<store::Profile> viaCore;
  // Any mode other than "tcp" sends all nodes through the core.
  if (run.mode == "tcp") {
    // A plain connection measures the server only when the core would
    // reach it the same way: no core-only transport, no DNS of its own.
    std::vector<store::Profile> direct;
    for (const auto& p : run.nodes) {
      const bool coreOnly = testrun::URLOnly(p) || ownNodeDNS(base.GroupDNS, p, run.settings);
      (coreOnly ? viaCore : direct).push_back(p);
    }
    testrun::TCPPing(ctx, direct, run.settings, marked("tcp"), hooks_.env);
    // Nothing needs the core, so neither a folder nor a core is set up.
    if (viaCore.empty()) return;
  } else {
    viaCore = run.nodes;
  }

  const testrun::Progress url = marked("url");
  const auto measured =
      withoutBrokenChains(*st, std::move(viaCore), [&url](const store::Profile& p, const common::Error& e) {
        // A broken chain goes through the same start and result as a measured node, so the page
        // gets both events and the failure is stored as -1.
        url.Start(p.id);
        url.Result({.ID = p.id, .Latency = -1, .Error = e.message()});
      });
  if (measured.empty()) return;
  const auto folder = runFolder("latency");
  testrun::TestURL(ctx, app_.corePath(), folder, measured, run.settings, url, hooks_.env);
  clearFolder(folder);
}

void NodeTests::onLatency(testrun::LatencyResult r) {
  const std::int64_t now = common::unixSeconds(app_.clock().now());
  if (auto st = app_.storeIfOpen()) {
    // A skipped node keeps its stored latency, though its event still goes out. The exit country
    // is stored independently of that.
    if (!r.Skipped) st->SetLatency(r.ID, r.Latency, r.Error, now, r.Kind);
    if (r.Exit) st->SetCountry(r.ID, r.Exit->Country, r.Exit->IP, "exit", now);
  }
  app_.emitValue("latency", r);
  if (hooks_.trayLive) hooks_.trayLive();
}

void NodeTests::endLatency(LatencyRun& run) {
  // Must be read before freeSlot, which requests a stop itself; afterwards each run would look
  // stopped and no group would ever be sorted.
  const bool stopped = run.stop.stop_requested();
  freeSlot(run.stop);
  // A stopped run has measured only part of its nodes, so the order is left as it was.
  if (!run.sortAfter.empty() && !stopped) {
    for (std::int64_t g : run.groups) {
      // A failed sort is logged and the remaining groups are still handled; the page gets the
      // group's nodes either way.
      if (auto sorted = run.st->SortAfterTest(g, run.sortAfter); !sorted) app_.log(sorted.error().message());
      app_.emitProfiles(g);
    }
  }
  if (auto flushed = run.st->Flush(); !flushed) app_.log("save latency results: " + flushed.error().message());
  // Comes after the slot is freed, so a new test started in answer to this event is not refused.
  app_.emit("latency-done", "");
  app_.emitState();
}

common::Status NodeTests::testGroup(std::int64_t groupId) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const auto nodes = (*st)->Profiles(groupId);
  const store::Settings s = (*st)->Settings();
  std::string sortAfter = s.sortAfterTest;
  // Clearing the value makes endLatency skip sorting, since "none" asks for no sort and fewer than
  // two nodes have no order to change.
  if (sortAfter == "none" || nodes.size() < 2) sortAfter.clear();
  return TestLatency(idsOf(nodes), s.testMode, sortAfter);
}

// ---- Speed ------------------------------------------------------------------------------

common::Status NodeTests::TestSpeed(const std::vector<std::int64_t>& ids) {
  auto run = std::make_shared<Run>();
  if (auto opened = openRun(*run, ids, "speed-begin", ""); !opened) return opened;
  spawnRun(
      run->stop, [this, run] { measureSpeed(*run); },
      [this, run] {
        freeSlot(run->stop);
        app_.emit("speed-done", "");
        app_.emitState();
      });
  return {};
}

void NodeTests::measureSpeed(Run& run) {
  const core::Context ctx(run.stop.get_token());
  const std::shared_ptr<store::Store> st = run.st;
  const auto measured = withoutBrokenChains(*st, run.nodes, [this](const store::Profile& p, const common::Error& e) {
    // A broken chain gets no start event, only its stored and emitted error.
    setSpeed({.ID = p.id, .Error = e.message()});
  });
  if (!measured.empty()) {
    testrun::SpeedProgress sp;
    sp.Start = [this](std::int64_t id) { app_.emitValue("speed-start", id); };
    // Ticks only feed the page; the store is written with the final result.
    sp.Progress = [this](const speedtest::Result& r) { app_.emitValue("speed-tick", r); };
    sp.Result = [this](const speedtest::Result& r) { setSpeed(r); };
    sp.Member = [st](std::int64_t id) { return st->Profile(id); };
    sp.GroupDNS = st->GroupDNS();
    const auto folder = runFolder("speed");
    testrun::TestSpeed(ctx, app_.corePath(), folder, measured, run.settings, sp, hooks_.env);
    clearFolder(folder);
  }
  // Outside the block above, so the errors of broken chains are saved even when no node was left
  // to measure.
  if (auto flushed = st->Flush(); !flushed) app_.log("save speed results: " + flushed.error().message());
}

void NodeTests::setSpeed(speedtest::Result r) {
  // The time the result is stored, not the runner's.
  r.At = common::unixSeconds(app_.clock().now());
  // If the store is closed by now the value is not kept, but the page still hears of it.
  if (auto st = app_.storeIfOpen()) st->SetSpeed(r.ID, r.Speed, r.Error, r.At);
  app_.emitValue("speed", r);
}

common::Result<std::vector<speedtest::Result>> NodeTests::GetSpeeds() const {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  std::vector<speedtest::Result> out;
  for (const auto& p : (*st)->Profiles(0)) {
    // 0 means the node has no stored speed test. A failed test has a time, so it is listed with
    // its error.
    if (p.speedAt == 0) continue;
    // The transferred bytes are not taken from the store, so they are reported as 0.
    out.push_back({.ID = p.id, .Speed = p.speed, .Bytes = 0, .Error = p.speedError, .At = p.speedAt});
  }
  return out;
}

// ---- Availability ------------------------------------------------------------------------

std::vector<UnlockService> NodeTests::UnlockServices() const {
  std::vector<UnlockService> out;
  for (const auto& s : unlock::Services()) out.push_back({.id = s.ID, .name = s.Name});
  return out;
}

common::Status NodeTests::CheckUnlock(const std::vector<std::int64_t>& ids) {
  auto run = std::make_shared<Run>();
  if (auto opened = openRun(*run, ids, "unlock-begin", ""); !opened) return opened;
  spawnRun(
      run->stop, [this, run] { checkUnlock(*run); },
      [this, run] {
        freeSlot(run->stop);
        // checkUnlock returns early when no chain is usable, so the saving is done here, where
        // both paths arrive.
        if (auto flushed = run->st->Flush(); !flushed) app_.log("save unlock results: " + flushed.error().message());
        app_.emit("unlock-done", "");
        app_.emitState();
      });
  return {};
}

void NodeTests::checkUnlock(Run& run) {
  const core::Context ctx(run.stop.get_token());
  const std::shared_ptr<store::Store> st = run.st;
  const auto checked = withoutBrokenChains(*st, run.nodes, [this](const store::Profile& p, const common::Error& e) {
    // Only the page is told; unlike a checked node, nothing is stored.
    app_.emitValue("unlock", testrun::UnlockResult{.ID = p.id, .Error = e.message()});
  });
  if (checked.empty()) return;
  testrun::UnlockProgress up;
  up.Start = [this](std::int64_t id) { app_.emitValue("unlock-start", id); };
  up.Result = [this, st](const testrun::UnlockResult& r) {
    st->SetUnlock(r.ID, r.Results, r.At);
    app_.emitValue("unlock", r);
  };
  up.Member = [st](std::int64_t id) { return st->Profile(id); };
  up.GroupDNS = st->GroupDNS();
  const auto folder = runFolder("unlock");
  const common::Status checkedAll =
      testrun::CheckUnlock(ctx, app_.corePath(), folder, checked, run.settings, up, hooks_.env);
  // A cancelled run can come back with an error as well; that is the expected end and is not
  // reported as a failure.
  if (!checkedAll && !run.stop.stop_requested()) {
    // The batch's core did not come up: no node was checked.
    const std::string why = checkedAll.error().message();
    app_.log(T("解锁检测失败: ") + why);
    // Each node of the batch gets the error as its result, so none is left without an answer.
    for (const auto& p : checked) app_.emitValue("unlock", testrun::UnlockResult{.ID = p.id, .Error = why});
  }
  clearFolder(folder);
}

// ---- A chain in the editor --------------------------------------------------------------

common::Result<testrun::LatencyResult> NodeTests::TestChain(const std::vector<std::int64_t>& hops) {
  auto stored = app_.waitStore();
  if (!stored) return common::fail(stored.error());
  const std::shared_ptr<store::Store> st = *stored;
  // The hops come from the editor and are not stored as a chain yet, so they are checked before a
  // profile is built from them.
  if (auto valid = checkMembers(*st, hops); !valid) return common::fail(valid.error());

  store::Profile chain;
  // The profile exists only for this call and never enters the store. Its id, 2^40, keeps it apart
  // from the stored hops.
  chain.id = kChainTestID;
  chain.name = T("链式代理");
  chain.type = "chain";
  chain.outbound = std::make_shared<const json>(json::object());
  chain.chain = hops;

  const store::Settings settings = st->Settings();
  // With a testTimeout of 5000 the limit is 3 x 5 s + 15 s = 30 s. The token is life_'s, so the
  // program's end cancels the wait; StopTest does not, as this test holds no slot.
  const core::Context ctx =
      core::Context(life_.get_token()).withTimeout(3 * std::chrono::milliseconds(settings.testTimeout) + 15s);
  // Stays as the answer if the runner ends without reporting, for example when the time limit cuts
  // it off.
  testrun::LatencyResult result{.ID = kChainTestID, .Latency = -1, .Error = T("超时")};
  testrun::Progress p;
  // The runner reports before it returns; its workers are joined by then.
  p.Result = [&result](const testrun::LatencyResult& r) { result = r; };
  p.Member = [st](std::int64_t id) { return st->Profile(id); };
  const bool locate = settings.countrySource == "exit";
  p.Locate = [locate](std::int64_t) { return locate; };
  const auto folder = runFolder("chain");
  testrun::TestURL(ctx, app_.corePath(), folder, {chain}, settings, p, hooks_.env);
  clearFolder(folder);
  return result;
}

// A failure here is only logged, because the test's results have already been delivered.
void NodeTests::clearFolder(const std::filesystem::path& folder) {
  // What a core left behind; a folder that cannot go now goes with the
  // clean-up of the cache folder at the next start.
  if (auto removed = common::removeAll(folder); !removed) app_.log(removed.error().message());
}

}  // namespace corvane::app

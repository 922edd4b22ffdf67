/*
 * Probes the running core's proxy for latency and exit address, then looks up the exit's network.
 * The run's loop, a node switch and RefreshExit all end in checkExit, which holds exitMu
 * throughout and so works one at a time. It copies what it needs from the shared state, probes
 * without the state lock, and compares the run again before writing, so a result of an old node is
 * dropped. One check sends up to three "exit" events: checking, the result, and the result with
 * its network.
 */
#include "app/exit_check.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/lifecycle.h"
#include "common/format.h"
#include "core/context.h"
#include "core/process.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;
using namespace std::chrono_literals;

namespace {

// The loop's waits: before the first check of a run, after a good check and
// after a failed one; and the pause before a failed probe is tried again.
constexpr common::Duration kFirstCheck = 500ms;
constexpr common::Duration kAfterGood = 300s;
constexpr common::Duration kAfterFailed = 30s;
constexpr common::Duration kProbeRetry = 3s;
constexpr std::int64_t kMinStepMs = 3000;

// The run's local proxy for the check: the probe inbound with its account,
// else the mixed listener. The text holds the probe's password: never log it.
std::string checkProxy(const std::optional<config::Probe>& probe, const store::Settings& s) {
  if (probe) {
    return "http://" + probe->User + ":" + probe->Password + "@127.0.0.1:" + std::to_string(probe->Port);
  }
  return "http://" + proxyAddr(s);
}

}  // namespace

ExitLimits exitLimits(std::int64_t testTimeoutMs) {
  const auto step = std::chrono::milliseconds(std::max(testTimeoutMs, kMinStepMs));
  // A setting of 1000 is raised to 3000 ms, giving 29 s for the whole; 8000 gives 69 s.
  return {step, 8 * step + 5s};
}

ExitCheck::ExitCheck(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  if (auto* conn = app.find<Connection>()) {
    conn->hooks().runTasks.push_back([this](const RunContext& run) { exitLoop(run); });
    // On a task of this component's, which its end stops.
    conn->hooks().afterSwitch = [this] { RefreshExit(); };
  }
  Registry& ops = app.ops();
  ops.add("GetExitInfo", [this] { return GetExitInfo(); });
  ops.add("RefreshExit", [this] { RefreshExit(); });
}

ExitCheck::~ExitCheck() {
  // Ends checks started without a token of their own, which hold this source's token and not a
  // task's.
  life_.request_stop();
  tasks_.stopAll();
}

ExitInfo ExitCheck::GetExitInfo() const {
  auto s = app_.state().read();
  return s->proc ? s->exit : ExitInfo{};
}

void ExitCheck::RefreshExit() {
  tasks_.spawn([this](std::stop_token own) { checkExit(own); });
}

void ExitCheck::setExit(const ExitInfo& info) {
  // The write lock ends with this statement, so the event goes out without it.
  app_.state().write()->exit = info;
  app_.emitValue("exit", info);
}

bool ExitCheck::checkExit(std::stop_token stop) {
  std::lock_guard exitLock(app_.exitMu());

  std::shared_ptr<core::Process> proc;
  std::int64_t node = 0;
  std::optional<config::Probe> probe;
  {
    auto s = app_.state().read();
    proc = s->proc;
    node = s->runningID;
    probe = s->probe;
  }
  if (!proc) return true;
  setExit(ExitInfo{.nodeId = node, .checking = true});
  // The shared_ptr held here keeps the process object alive, so a new run can't get the same
  // address and pass for the old one.
  auto unchanged = [&] {
    auto s = app_.state().read();
    return s->proc == proc && s->runningID == node;
  };

  const auto st = app_.storeIfOpen();
  const store::Settings settings = st ? st->Settings() : store::DefaultSettings();
  const std::string proxy = checkProxy(probe, settings);
  const ExitLimits limits = exitLimits(settings.testTimeout);
  const core::Context ctx = core::Context(stop).withTimeout(limits.whole);

  geo::ProbeResult r = geo::ProbeExit(ctx, proxy, settings.testUrl, limits.step, hooks_.endpoints);
  // One more try, and only while the same run lasts; its result replaces the first.
  if (r.err && unchanged()) {
    if (sleepFor(app_.clock(), kProbeRetry, stop) && ctx.err()) {
      r = geo::ProbeExit(ctx, proxy, settings.testUrl, limits.step, hooks_.endpoints);
    }
  }

  ExitInfo out;
  out.nodeId = node;
  out.latency = r.latency;
  out.ip = r.ip;
  out.country = r.country;
  out.at = common::unixMillis(app_.clock().now());
  if (r.firstErr) out.testError = r.firstErr->message();
  if (r.err) {
    out.error = r.err->message();
    out.failed = geo::ProbeStep(*r.err);
    // An error that names no step counts as the test step, so the latency below becomes -1.
    if (out.failed.empty()) out.failed = "test";
    // A failed trace still went through the node: its latency stands.
    if (out.failed != "trace") out.latency = -1;
  }
  if (r.err || r.firstErr) app_.log(T("落地检测：") + r.log);
  if (!unchanged()) return true;  // the change starts a check of its own
  setExit(out);
  // No address means no network to look up; the error decides between the loop's 300 s and 30 s
  // wait.
  if (out.ip.empty()) return out.error.empty();

  std::optional<geo::Network> network = cachedNetwork(out.ip);
  if (!network) {
    auto found = geo::ExitNetwork(ctx, proxy, out.ip, limits.step, hooks_.endpoints);
    if (!found) return true;  // the exit itself is known; the network is extra
    network = *found;
    cacheNetwork(out.ip, *network);
  }
  std::optional<ExitInfo> done;
  {
    auto s = app_.state().write();
    // The look-up took time, so run, node and address are compared again under the write lock;
    // otherwise the network could land on another exit's record.
    if (s->proc == proc && s->runningID == node && s->exit.ip == out.ip) {
      s->exit.asn = network->ASN;
      s->exit.org = network->Org;
      done = s->exit;
    }
  }
  if (done) app_.emitValue("exit", *done);
  return true;
}

void ExitCheck::exitLoop(const RunContext& run) {
  if (!sleepFor(app_.clock(), kFirstCheck, run.stop)) return;
  for (;;) {
    const bool ok = checkExit(run.stop);
    if (!sleepFor(app_.clock(), ok ? kAfterGood : kAfterFailed, run.stop)) return;
  }
}

std::optional<geo::Network> ExitCheck::cachedNetwork(const std::string& ip) const {
  const auto now = app_.clock().now();
  auto s = app_.state().read();
  auto it = s->asnCache.find(ip);
  // An entry exactly 24 h old is already stale.
  if (it == s->asnCache.end() || now - it->second.at >= kNetworkFresh) return std::nullopt;
  return it->second.network;
}

void ExitCheck::cacheNetwork(const std::string& ip, const geo::Network& n) {
  const auto now = app_.clock().now();
  auto s = app_.state().write();
  // Tested before the insert: 201 entries can stand, and the next call empties the map and leaves
  // only its own.
  if (s->asnCache.size() > kNetworkCacheMax) s->asnCache.clear();
  s->asnCache.insert_or_assign(ip, CachedNetwork{n, now});
}

bool ExitCheck::wantsExitLookup(std::int64_t id) const {
  const auto st = app_.storeIfOpen();
  if (!st || st->Settings().countrySource != "exit") return false;
  const auto node = st->Profile(id);
  if (!node) return false;
  if (node->countrySource != "exit" || node->country.empty()) return true;
  // Older than 86400 s; at exactly that age the stored country still counts.
  return common::unixSeconds(app_.clock().now()) - node->countryAt > 24 * 3600;
}

}  // namespace corvane::app

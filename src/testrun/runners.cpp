/*
 * Measures nodes in four ways and hands the outcomes to callbacks. TestURL and TestSpeed pass a
 * batch function to splitOnFailure, which starts a temporary core for the nodes and retries with
 * halves if that fails. CheckUnlock uses one core without splitting, and TCPPing connects directly
 * with no core. The latency and availability runs share their nodes among threads through forEach,
 * while speed runs go node by node. The context is checked between steps, so a cancelled run stops
 * taking new nodes.
 */
#include "testrun/runners.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>

#include "geo/probe.h"
#include "speedtest/download.h"
#include "speedtest/limits.h"
#include "testrun/batch.h"
#include "testrun/dial.h"
#include "unlock/unlock.h"

namespace corvane::testrun {

namespace {

using Nodes = std::span<const store::Profile>;

// err() converts to true while the context is still live, hence the negation.
bool ended(const core::Context& ctx) { return !ctx.err(); }

common::Duration testTimeout(const store::Settings& s) { return std::chrono::milliseconds(s.testTimeout); }

// A stored concurrency of 0 or less still gives one worker.
int latencyWorkers(const store::Settings& s) { return static_cast<int>(std::max<std::int64_t>(s.testConcurrency, 1)); }

// Callbacks may be left unset; calling an empty std::function would throw std::bad_function_call.
template <class F, class... A>
void call(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

// Runs job(i) for every index in order on up to `workers` threads; no new
// index is handed out once the context has ended. Returns when every
// started job has finished.
void forEach(const core::Context& ctx, std::size_t count, int workers, const std::function<void(std::size_t)>& job) {
  // fetch_add gives each index to one worker. The counter may pass count: 5 jobs on 2 workers use
  // 0 to 4, then each worker draws one more, 5 and 6, and leaves.
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (;;) {
      if (ended(ctx)) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        job(i);
      } catch (const std::exception&) {
        // A callback that throws loses its own node's report, never the run.
      }
    }
  };
  // No more threads than jobs: 3 nodes with 10 workers start 3 threads, and an empty list starts
  // none.
  const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, workers)));
  // The jthreads join when this vector is destroyed. It is declared after next and loop, so both
  // outlive the threads that use them.
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) threads.emplace_back(loop);
}

// One batch over the nodes; when its core does not come up (and the run
// goes on), the first floor(n/2) nodes and the rest are tried on their own,
// down to single nodes, each of which then gets the batch error.
void splitOnFailure(const core::Context& ctx, Nodes nodes,
                    const std::function<common::Status(const std::vector<store::Profile>&)>& batch,
                    const std::function<void(const store::Profile&, const common::Error&)>& failOne) {
  if (nodes.empty() || ended(ctx)) return;
  // The batch functions return an error only when their core did not start, before any callback
  // was made. Keep it so: an error after some reports would make the halves report those nodes
  // again.
  auto st = batch(std::vector<store::Profile>(nodes.begin(), nodes.end()));
  // Once the context has ended, the error may come from the cancellation, so it is not blamed on
  // the nodes.
  if (st || ended(ctx)) return;
  if (nodes.size() == 1) {
    failOne(nodes.front(), st.error());
    return;
  }
  // 5 nodes become 2 and 3, then 1, 1, 1 and 2. Both halves are non-empty from 2 nodes up, so the
  // recursion ends. They run one after the other, so only one core of this run is up at a time.
  const std::size_t half = nodes.size() / 2;
  splitOnFailure(ctx, nodes.first(half), batch, failOne);
  splitOnFailure(ctx, nodes.subspan(half), batch, failOne);
}

// Starts one core for all the nodes and measures them in parallel, each through its own proxy
// address. A node's failure goes into its result; the returned error is kept for a core that did
// not start.
common::Status latencyBatch(const core::Context& ctx, const std::filesystem::path& core,
                            const std::filesystem::path& workDir, const std::vector<store::Profile>& nodes,
                            const store::Settings& settings, const Progress& p, const Env& env) {
  auto batch = Batch::Start(ctx, core, workDir, nodes, p.Member, p.GroupDNS, settings, env.relay);
  if (!batch) return std::unexpected(batch.error());
  const auto timeout = testTimeout(settings);
  forEach(ctx, nodes.size(), latencyWorkers(settings), [&](std::size_t i) {
    const store::Profile& node = nodes[i];
    call(p.Start, node.id);
    const std::string proxy = (*batch)->ProxyFor(node);
    LatencyResult r;
    r.ID = node.id;
    if (auto ms = geo::MeasureRTT(ctx, proxy, settings.testUrl, timeout); !ms) {
      r.Latency = -1;
      r.Error = ms.error().message();
    } else {
      r.Latency = *ms;
      // Locate is optional, and it is asked only after a successful measurement. If the lookup
      // fails, Exit stays empty and the latency still counts.
      if (p.Locate && p.Locate(node.id)) {
        if (auto loc = geo::Locate(ctx, proxy, timeout, env.geo)) r.Exit = *loc;
      }
    }
    call(p.Result, r);
  });
  return common::ok();  // the batch's core stops here, after every worker
}

// Like latencyBatch, returns an error only for a core that did not start.
common::Status speedBatch(const core::Context& ctx, const std::filesystem::path& core,
                          const std::filesystem::path& workDir, const std::vector<store::Profile>& nodes,
                          const store::Settings& settings, const SpeedProgress& p, const Env& env) {
  auto batch = Batch::Start(ctx, core, workDir, nodes, p.Member, p.GroupDNS, settings, env.relay);
  if (!batch) return std::unexpected(batch.error());
  const speedtest::LimitValues limits = speedtest::Limits(settings);
  // One node at a time, since parallel downloads would share the line and lower each other's
  // speed.
  for (const store::Profile& node : nodes) {
    // Ending early counts as ok, because the core did start and nothing should be retried.
    if (ended(ctx)) return common::ok();
    call(p.Start, node.id);
    speedtest::Result r = speedtest::Download(
        ctx, (*batch)->ProxyFor(node), limits.url, limits.duration, limits.bytes, testTimeout(settings),
        [&](const speedtest::Result& so) {
          // The running result is const, so the node's ID is set on a copy.
          speedtest::Result tick = so;
          tick.ID = node.id;
          call(p.Progress, tick);
        },
        *env.clock);
    // A measurement the cancellation ended is not reported.
    if (ended(ctx)) return common::ok();
    r.ID = node.id;
    call(p.Result, r);
  }
  return common::ok();
}

}  // namespace

std::string DetailLine(std::string_view error) { return speedtest::FirstLine(error); }

// testTimeout is in milliseconds: 5000 gives 10 s, while 3000 gives 6 s and is raised to the 8 s
// minimum.
common::Duration UnlockTimeout(const store::Settings& settings) {
  return std::max<common::Duration>(kMinUnlockTimeout, 2 * std::chrono::milliseconds(settings.testTimeout));
}

void TestURL(const core::Context& ctx, const std::filesystem::path& core, const std::filesystem::path& workDir,
             const std::vector<store::Profile>& nodes, const store::Settings& settings, const Progress& p,
             const Env& env) {
  splitOnFailure(
      ctx, nodes,
      [&](const std::vector<store::Profile>& part) { return latencyBatch(ctx, core, workDir, part, settings, p, env); },
      [&](const store::Profile& node, const common::Error& err) {
        LatencyResult r;
        r.ID = node.id;
        r.Latency = -1;
        r.Error = DetailLine(err.message());
        call(p.Result, r);
      });
}

// Needs no core, so there is no batch to split and each node succeeds or fails alone.
void TCPPing(const core::Context& ctx, const std::vector<store::Profile>& nodes, const store::Settings& settings,
             const Progress& p, const Env& env) {
  const auto timeout = testTimeout(settings);
  forEach(ctx, nodes.size(), latencyWorkers(settings), [&](std::size_t i) {
    const store::Profile& node = nodes[i];
    call(p.Start, node.id);
    LatencyResult r;
    r.ID = node.id;
    if (node.IsChain()) {
      r.Skipped = true;  // a chain has no server of its own to connect to
      call(p.Result, r);
      return;
    }
    // The measured time covers the whole of DialTCP, including the name lookup.
    const auto start = env.clock->steadyNow();
    // withTimeout is applied per node, so time spent on earlier nodes does not shorten this one's
    // limit.
    if (auto st = DialTCP(ctx.withTimeout(timeout), node.Server()); !st) {
      r.Latency = -1;
      r.Error = st.error().message();
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steadyNow() - start).count();
      // The cast drops fractions, so a 0.4 ms connection would read 0, the value of a node that
      // was not measured. 1 is the least a success reports.
      r.Latency = std::max<std::int64_t>(1, ms);
    }
    call(p.Result, r);
  });
}

void TestSpeed(const core::Context& ctx, const std::filesystem::path& core, const std::filesystem::path& workDir,
               const std::vector<store::Profile>& nodes, const store::Settings& settings, const SpeedProgress& p,
               const Env& env) {
  splitOnFailure(
      ctx, nodes,
      [&](const std::vector<store::Profile>& part) { return speedBatch(ctx, core, workDir, part, settings, p, env); },
      [&](const store::Profile& node, const common::Error& err) {
        // The core never came up for this node, so speedBatch made no Start call; making it here
        // keeps Start before Result.
        call(p.Start, node.id);
        speedtest::Result r;
        r.ID = node.id;
        r.Error = DetailLine(err.message());
        call(p.Result, r);
      });
}

// One core serves the whole list. If it does not start, the caller gets the error and no callback
// is made.
common::Status CheckUnlock(const core::Context& ctx, const std::filesystem::path& core,
                           const std::filesystem::path& workDir, const std::vector<store::Profile>& nodes,
                           const store::Settings& settings, const UnlockProgress& p, const Env& env) {
  // Avoids starting a core with nothing to check.
  if (nodes.empty()) return common::ok();
  auto batch = Batch::Start(ctx, core, workDir, nodes, p.Member, p.GroupDNS, settings, env.relay);
  if (!batch) return std::unexpected(batch.error());
  const common::Duration timeout = UnlockTimeout(settings);
  forEach(ctx, nodes.size(), kUnlockWorkers, [&](std::size_t i) {
    const store::Profile& node = nodes[i];
    call(p.Start, node.id);
    auto results = unlock::Check(ctx, (*batch)->ProxyFor(node), timeout, env.unlock);
    if (ended(ctx)) return;  // the cancellation cut the checks short
    UnlockResult r;
    r.ID = node.id;
    r.Results = std::move(results);
    r.At = common::unixSeconds(env.clock->now());
    call(p.Result, r);
  });
  return common::ok();
}

// Decides by type first, then by the stored outbound. An outbound that is missing or not an object
// gives false.
bool URLOnly(const store::Profile& p) {
  // A chain has no server of its own, and the other protocols here run over UDP, so a TCP
  // connection would tell nothing about them.
  static constexpr std::string_view kCoreOnly[] = {"tuic", "chain", "hysteria", "hysteria2", "wireguard"};
  if (std::find(std::begin(kCoreOnly), std::end(kCoreOnly), p.type) != std::end(kCoreOnly)) return true;
  // Holds the shared tree for the whole function, as o and the iterators below point into it.
  const common::SharedJson tree = p.outbound.tree();
  const common::json* o = tree.get();
  if (!o || !o->is_object()) return false;
  // For naive only a "quic" field that is the boolean true counts; the checks further down are not
  // reached.
  if (p.type == "naive") {
    auto quic = o->find("quic");
    return quic != o->end() && quic->is_boolean() && quic->get<bool>();
  }
  if (auto via = o->find("corvane_via"); via != o->end() && via->is_object()) return true;
  // A transport of type "quic" gives true, since QUIC runs over UDP; one of type "ws" gives false.
  if (auto transport = o->find("transport"); transport != o->end() && transport->is_object()) {
    auto type = transport->find("type");
    return type != transport->end() && type->is_string() && type->get<std::string>() == "quic";
  }
  return false;
}

}  // namespace corvane::testrun

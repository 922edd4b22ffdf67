#pragma once
// Measuring many stored nodes in one go, apart from any core the user runs:
// URL latency, download speed and service availability through one
// temporary core per batch (a local mixed inbound with one user per node),
// and TCP latency by a plain connection to each node's server. The runners
// keep no results: everything goes through the callbacks, which are called
// from worker threads (several at once for latency and availability) and
// never after the runner has returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "config/node_dns.h"
#include "config/rules.h"
#include "core/context.h"
#include "geo/probe.h"
#include "gost/relay.h"
#include "speedtest/result.h"
#include "store/profiles.h"
#include "store/settings.h"
#include "testrun/results.h"
#include "unlock/unlock.h"

namespace corvane::testrun {

using IdFunc = std::function<void(std::int64_t id)>;

// Callbacks of a latency run.
struct Progress {
  IdFunc Start;  // a node's measurement begins
  std::function<void(const LatencyResult&)> Result;
  config::MemberLookup Member;                  // chain members and dial-through nodes
  std::function<bool(std::int64_t id)> Locate;  // optional: true asks for a node's exit
  config::GroupDNSMap GroupDNS;
};

// Callbacks of a speed run.
struct SpeedProgress {
  IdFunc Start;
  std::function<void(const speedtest::Result&)> Progress;  // a result so far
  std::function<void(const speedtest::Result&)> Result;
  config::MemberLookup Member;
  config::GroupDNSMap GroupDNS;
};

// Callbacks of an availability run.
struct UnlockProgress {
  IdFunc Start;
  std::function<void(const UnlockResult&)> Result;
  config::MemberLookup Member;
  config::GroupDNSMap GroupDNS;
};

// Where the runners reach beyond the temporary core; tests point these at
// loopback servers and a fake relay.
struct Env {
  common::Clock* clock = &common::systemClock();  // result times and TCP timings
  geo::Endpoints geo{};
  unlock::Hosts unlock{};
  gost::RelayStarter relay{};  // the program's relay when empty
};

// Workers of an availability run.
inline constexpr int kUnlockWorkers = 3;
// Shortest per-request limit of an availability check.
inline constexpr auto kMinUnlockTimeout = std::chrono::seconds(8);

// URL latency of every node (testUrl, testTimeout, testConcurrency). A batch
// whose core does not come up is split in halves down to single nodes, and
// each single node that still fails gets -1 with the error's detail line.
void TestURL(const core::Context& ctx, const std::filesystem::path& core, const std::filesystem::path& workDir,
             const std::vector<store::Profile>& nodes, const store::Settings& settings, const Progress& p,
             const Env& env = {});

// TCP connection time to each node's server; chains are skipped.
void TCPPing(const core::Context& ctx, const std::vector<store::Profile>& nodes, const store::Settings& settings,
             const Progress& p, const Env& env = {});

// Download speed of each node, one at a time; batches split as TestURL's.
void TestSpeed(const core::Context& ctx, const std::filesystem::path& core, const std::filesystem::path& workDir,
               const std::vector<store::Profile>& nodes, const store::Settings& settings, const SpeedProgress& p,
               const Env& env = {});

// Availability of the services through each node, three nodes at a time;
// the error of a batch core that did not come up.
[[nodiscard]] common::Status CheckUnlock(const core::Context& ctx, const std::filesystem::path& core,
                                         const std::filesystem::path& workDir, const std::vector<store::Profile>& nodes,
                                         const store::Settings& settings, const UnlockProgress& p, const Env& env = {});

// The per-request limit of an availability check: twice testTimeout, at
// least 8 s.
common::Duration UnlockTimeout(const store::Settings& settings);

// Whether a node can only be measured through a core (no TCP latency).
bool URLOnly(const store::Profile& p);

// The line of a batch error shown on a node: the line after its first line
// break, or the whole text (never an empty line).
std::string DetailLine(std::string_view error);

}  // namespace corvane::testrun

#pragma once
// Sessions of the relay: one per built configuration that has plugin
// outbounds. A session owns the relays of its outbounds and lives until
// the janitor finds the core that should listen on its SOCKS port gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "gost/relay.h"

namespace corvane::gost {

struct HubSettings {
  common::Clock* clock = nullptr;  // null: the system clock
  common::Duration sweepEvery = std::chrono::seconds(20);
  // Sessions younger than this are not probed: their core may be starting.
  common::Duration grace = std::chrono::seconds(90);
  int maxMisses = 2;  // failed probes in a row that close a session
  std::chrono::milliseconds probeTimeout{1000};
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(15);
  std::string trustPem{};  // certificates to trust instead of the system's (tests)
  int threads = 2;         // network threads
};

class Session;
struct Net;

// The relay's process-wide part: the network threads, the list of live
// sessions and the janitor, which runs every sweepEvery on the clock and
// closes sessions whose core has gone. Destroying the hub closes every
// session and stops its threads; sessions must not be used after that.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> make(HubSettings s = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A session with a free local port for the core's SOCKS entry and a
  // fresh password; starts the janitor with the first session.
  [[nodiscard]] common::Result<std::shared_ptr<Session>> newSession();
  std::size_t liveSessions() const;

 private:
  explicit Hub(HubSettings s);
  struct State {
    std::vector<std::shared_ptr<Session>> sessions;
    bool janitorStarted = false;
    bool stopping = false;
    std::unique_ptr<common::Timer> janitor;
  };
  void scheduleSweepLocked(State& st);
  void sweep();

  HubSettings settings_;
  common::Clock* clock_;
  std::shared_ptr<Net> net_;
  mutable common::Locked<State> state_;
  std::vector<std::jthread> threads_;
};

// The program's hub.
std::shared_ptr<Hub> processHub();

class OutboundRelay;

class Session final : public Relay, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Net> net, const HubSettings& s, int viaPort, std::string password,
          common::SteadyTime created);
  ~Session() override;

  int socksPort() const override { return viaPort_; }
  const std::string& password() const override { return password_; }
  [[nodiscard]] common::Result<Listener> add(std::string_view server, const common::json& options) override;
  void close() override;
  bool closed() const;

 private:
  friend class Hub;

  std::shared_ptr<Net> net_;
  std::chrono::steady_clock::duration dialTimeout_;
  std::string trustPem_;
  int viaPort_;
  std::string password_;
  common::SteadyTime created_;
  int misses_ = 0;  // the janitor's alone
  struct State {
    std::vector<std::shared_ptr<OutboundRelay>> relays;
    bool closed = false;
  };
  mutable common::Locked<State> state_;
};

}  // namespace corvane::gost

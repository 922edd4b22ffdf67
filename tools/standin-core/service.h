#pragma once
// The `run` command: one running instance with its inbounds, outbounds,
// router, connection tracker and control interface on one io_context.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "config.h"
#include "faults.h"
#include "inbound.h"
#include "outbound.h"
#include "router.h"
#include "tracker.h"

namespace standin {

class Service {
 public:
  Service(Config config, Faults faults);
  ~Service();

  // Builds everything and binds every listener: the inbounds first, then the
  // control interface, so an answer on the control interface means the
  // inbounds listen. The error text is the start error without "FATAL".
  std::expected<void, std::string> start();

  // Runs until SIGINT or SIGTERM; returns the exit code.
  int run();

 private:
  std::expected<void, std::string> openApi();
  void stop(const std::string& why);

  static constexpr int kThreads = 4;

  asio::io_context io_;
  Config config_;
  Faults faults_;
  std::unique_ptr<Outbounds> outbounds_;
  std::unique_ptr<Router> router_;
  Tracker tracker_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  std::unique_ptr<ApiServer> api_;
  asio::signal_set signals_;
  asio::steady_timer apiTimer_;
  asio::steady_timer exitTimer_;
  std::atomic<bool> exitArmed_{false};
};

}  // namespace standin

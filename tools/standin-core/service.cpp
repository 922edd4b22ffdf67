/*
 * Builds one running core from a configuration and drives it on a shared io_context until a signal
 * ends it. start creates the outbounds, then the router over them, binds the inbounds, opens the
 * control interface and installs the signal wait; run then lends threads to the context, and
 * without it no timer or signal handler fires. The inbounds and the control interface work through
 * raw pointers to the outbounds, router and tracker held here. Faults change single steps along
 * the way, such as a late or absent control interface or a sudden exit.
 */
#include "service.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "log.h"

namespace standin {

Service::Service(Config config, Faults faults)
    : config_(std::move(config)), faults_(std::move(faults)), signals_(io_), apiTimer_(io_), exitTimer_(io_) {}

// Members are destroyed in reverse order of declaration: the control interface and the inbounds go
// before the tracker, router and outbounds they point to, and io_ goes last.
Service::~Service() = default;

std::expected<void, std::string> Service::start() {
  auto started = Clock::now();
  auto outbounds = Outbounds::build(config_.outbounds, faults_);
  if (!outbounds) return std::unexpected("create service: " + outbounds.error());
  outbounds_ = std::move(*outbounds);
  auto router = Router::build(config_, *outbounds_);
  if (!router) return std::unexpected("create service: " + router.error());
  router_ = std::move(*router);

  if (config_.cacheFile) {
    // Append mode creates a missing file and keeps the content of an existing one; the open only
    // tests that the path is writable.
    std::ofstream cache(config_.cachePath, std::ios::app | std::ios::binary);
    if (!cache)
      return std::unexpected(fmt::format("start service: start cache-file: open {}: failed", config_.cachePath));
  }

  ProxyContext context{outbounds_.get(), router_.get(), &tracker_};
  for (const auto& options : config_.inbounds) {
    if (options.type == "mixed" || options.type == "socks") {
      auto inbound = Inbound::listen(io_, options, context);
      if (!inbound) return std::unexpected("start service: " + inbound.error());
      inbounds_.push_back(std::move(*inbound));
    } else {
      logWarn("inbound/{}[{}]: not available in the stand-in; ignored", options.type, options.tag);
    }
  }
  // Started only once all of them are bound, so a port conflict on the last inbound fails the
  // start before any has begun its work.
  for (auto& inbound : inbounds_) inbound->start();

  // Only the log line of a failed lookup is produced here. It names the first outbound whose
  // server is the given host, with its port; without such an outbound it falls back to direct and
  // 443.
  if (!faults_.failLookupHost.empty()) {
    const std::string& host = faults_.failLookupHost;
    std::string user = "outbound/direct[direct]";
    int port = 443;
    for (const auto& o : config_.outbounds) {
      // Fields of types the stand-in does not speak are not checked: compare
      // without assuming their types.
      auto server = o.raw.find("server");
      if (server != o.raw.end() && *server == host) {
        user = fmt::format("outbound/{}[{}]", o.type, o.tag);
        auto serverPort = o.raw.find("server_port");
        if (serverPort != o.raw.end() && serverPort->is_number_integer()) port = serverPort->get<int>();
        break;
      }
    }
    logError("connection: open connection to {}:{} using {}: dial tcp: lookup {}: no such host", host, port, user,
             host);
  }

  if (!config_.externalController.empty()) {
    if (faults_.noApi) {
      logWarn("clash-api: not opened (STANDIN_NO_API)");
    } else if (faults_.apiDelayMs > 0) {
      // The timer can only fire inside run(), so start() reports success before the control
      // interface exists.
      apiTimer_.expires_after(std::chrono::milliseconds(faults_.apiDelayMs));
      apiTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        // Too late for a start error; the caller sees a core that never answers.
        if (auto opened = openApi(); !opened) logError("{}", opened.error());
      });
    } else if (auto opened = openApi(); !opened) {
      return std::unexpected(opened.error());
    }
  }

  if (faults_.ignoreSigint) {
    // With both signals ignored, stop() is never reached and run() does not return; the caller has
    // to end the process by other means.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  } else {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](boost::system::error_code ec, int number) {
      if (!ec) stop(number == SIGINT ? "interrupt" : "terminated");
    });
  }

  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  logInfo("sing-box started ({:.2f}s)", static_cast<double>(took) / 1000.0);
  return {};
}

std::expected<void, std::string> Service::openApi() {
  ApiContext context{outbounds_.get(), &tracker_, &faults_, config_.secret, {}};
  if (faults_.exitAfterMs) {
    // Counted from the first answered readiness probe, so the caller always
    // sees a ready core end by itself, however slow the machine.
    context.onVersion = [this] {
      // The context runs on several threads, so two probes may arrive at once. The atomic exchange
      // lets just the first arm the timer, and later probes do not push the exit back.
      if (exitArmed_.exchange(true)) return;
      exitTimer_.expires_after(std::chrono::milliseconds(*faults_.exitAfterMs));
      exitTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        Logger::get().fatal(
            fmt::format("standin: exiting with code {} as STANDIN_EXIT_AFTER_MS asks", faults_.exitAfterCode));
        // _Exit does not flush stdio buffers, so without this the fatal line could be lost.
        std::fflush(stdout);
        // An abrupt end on purpose: this is the core dying under its caller.
        std::_Exit(faults_.exitAfterCode);
      });
    };
  }
  auto api = ApiServer::listen(io_, config_.externalController, context);
  if (!api) return std::unexpected("start service: " + api.error());
  api_ = std::move(*api);
  api_->start();
  return {};
}

// Runs on one of the context's threads. Stopping the context makes every io_.run() call return,
// which lets run() finish.
void Service::stop(const std::string& why) {
  logInfo("sing-box stopping: {}", why);
  // Listeners, connections and timers close with the context in run().
  io_.stop();
}

int Service::run() {
  // Keeps the threads running between events.
  auto guard = asio::make_work_guard(io_);
  {
    std::vector<std::jthread> threads;
    // The calling thread is one of the kThreads, so with 4 this adds three. The jthreads join at
    // the end of the block, so "stopped" is logged after the last handler has finished.
    for (int i = 1; i < kThreads; ++i) threads.emplace_back([this] { io_.run(); });
    io_.run();
  }
  logInfo("sing-box stopped");
  return 0;
}

}  // namespace standin

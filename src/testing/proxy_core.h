#pragma once
// A stand-in core run as a local HTTP proxy for measurement tests: one mixed
// inbound on 127.0.0.1 with one user, everything routed direct, and the
// control interface. Requests sent through it take the real proxy path.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/process.h"

namespace corvane::testing {

inline constexpr std::string_view kProxyUser = "tester";
inline constexpr std::string_view kProxyPassword = "s3cret-pass";

// The configuration; controller is "127.0.0.1:<port>".
common::json proxyCoreConfig(int inboundPort, std::string_view controller, std::string_view secret);

// "http://tester:s3cret-pass@127.0.0.1:<port>".
std::string proxyCoreUrl(int inboundPort);

// The stand-in core running with that configuration until destroyed; a
// test that uses it links the core module.
class ProxyCore {
 public:
  ProxyCore(const std::filesystem::path& standin, const std::filesystem::path& workDir) {
    if (standin.empty()) {
      error_ = "no stand-in core in this build";
      return;
    }
    auto apiPort = core::FreePort();
    auto inPort = core::FreePort();
    if (!apiPort || !inPort) {
      error_ = "no free port";
      return;
    }
    port_ = *inPort;
    const std::string controller = "127.0.0.1:" + std::to_string(*apiPort);
    auto p = core::Start({}, standin, workDir, proxyCoreConfig(port_, controller, "secret"),
                         core::NewAPI(controller, "secret"), {});
    if (!p) {
      error_ = p.error().message();
      return;
    }
    proc_ = std::move(*p);
  }
  ~ProxyCore() {
    if (proc_) proc_->Stop();
  }
  ProxyCore(const ProxyCore&) = delete;
  ProxyCore& operator=(const ProxyCore&) = delete;

  bool ok() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The proxy URL with the user and password.
  std::string url() const { return proxyCoreUrl(port_); }

 private:
  int port_ = 0;
  std::string error_;
  std::shared_ptr<core::Process> proc_;
};

}  // namespace corvane::testing

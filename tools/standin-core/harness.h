#pragma once
// Test helpers for the stand-in core: starting it as a child process with
// fault switches set by a wrapper script, reading its output, calling its
// control interface, and small loopback servers to proxy to.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_paths.h"

namespace standin::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The program to start: the stand-in itself, or a wrapper script in `dir`
// that exports the switches and execs it (the test process never changes
// its own environment).
std::string launcher(const TempDir& dir, const Env& env);

class StandinProcess {
 public:
  StandinProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // The first output line containing the text, waiting up to the time-out.
  std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds timeout = 60s);
  // The exit code (128 + signal for a signal), or nothing while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 60s);
  void signal(int number);
  // Waits until the output has ended (the process closed it).
  bool waitEof(std::chrono::milliseconds timeout = 60s);

  std::vector<std::string> lines();
  pid_t pid() const { return pid_; }

  // Ports from the start lines; 0 when the line did not come within 5 s.
  std::uint16_t apiPort();
  std::uint16_t inboundPort(const std::string& tag);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> exit_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // complete lines, without "\n"
  std::string partial_;
  bool eof_ = false;
  std::jthread reader_;
};

// Starts `run -c stdin -D <dir>/work --disable-color` with the configuration
// on standard input and waits for "sing-box started" (skipped when
// waitStarted is false).
std::unique_ptr<StandinProcess> startCore(const TempDir& dir, const json& config, const Env& env = {},
                                          bool waitStarted = true);

struct RunResult {
  int code = -1;
  std::vector<std::string> lines;
};
// Runs the stand-in to its end (at most 10 s).
RunResult runOnce(const TempDir& dir, const std::vector<std::string>& args, const Env& env = {},
                  const std::string& input = "");

// A configuration with a control interface on a free port chosen by the
// stand-in, the given secret, one mixed inbound "mixed-in" and the outbounds.
json baseConfig(const json& outbounds, const std::string& secret = "s3cret");

struct HttpReply {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::string error;
  json doc() const;  // the body as JSON (null when it is not)
};
struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string secret;  // Authorization: Bearer, when not empty
  std::string body;
  std::string proxy;    // curl proxy URL, e.g. "http://u:p@127.0.0.1:1" or "socks5h://..."
  bool tunnel = false;  // CONNECT through an HTTP proxy
  long timeoutMs = 3000;
};
HttpReply http(const HttpCall& call);
// Shorthand for the control interface of a running stand-in.
HttpReply api(StandinProcess& core, const std::string& method, const std::string& path,
              const std::string& secret = "s3cret", const std::string& body = "");
// Collects `count` lines of GET /traffic.
std::vector<json> trafficLines(StandinProcess& core, int count, const std::string& secret = "s3cret");

// One path segment with everything but unreserved characters escaped.
std::string escapeSegment(const std::string& text);

// A connected blocking TCP socket with bounded reads.
class Socket {
 public:
  static Socket connectTo(std::uint16_t port);
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendAll(const std::string& data);
  // Reads until `count` bytes came (never more), the peer closed, or the
  // time-out passed.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = 3s);
  // Reads until the text appears (included), the peer closed, or the time-out.
  std::string receiveUntil(const std::string& text, std::chrono::milliseconds timeout = 3s);
  // True when the peer closes within the time-out (data before is dropped).
  bool closedByPeer(std::chrono::milliseconds timeout = 3s);
  void shutdownSend();

 private:
  int fd_;
};

// A listener on 127.0.0.1 that runs a handler for each connection on a
// thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(Socket&)> handler);
  ~LoopbackServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(Socket&)> handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_;  // connection descriptors, to unblock them at the end
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

// Servers the tests proxy to.
std::unique_ptr<LoopbackServer> echoServer();
// Answers every request with 200 and the body "hello <path>".
std::unique_ptr<LoopbackServer> httpOrigin();
// A Shadowsocks server with method "none": reads the target address and
// relays to it; the targets it was asked for go to `targets`.
std::unique_ptr<LoopbackServer> shadowsocksNoneServer(std::vector<std::string>& targets, std::mutex& mu);

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
std::uint16_t freePort();

}  // namespace standin::testing

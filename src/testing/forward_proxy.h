#pragma once
// A loopback HTTP forward proxy for tests: absolute-form requests
// ("GET http://host:port/path") are passed on, CONNECT opens a tunnel. On
// the same port it speaks SOCKS5 (no authentication, CONNECT), recorded as
// method "SOCKS5" with the target as the client named it. Only loopback
// targets are reached ("localhost" counts); any other target gets 403 (the
// SOCKS refusal). Every request is recorded with its target. One request
// per client connection.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class ForwardProxy {
 public:
  struct Entry {
    std::string method;  // "GET", "CONNECT", ...
    std::string target;  // "http://127.0.0.1:8080/x" or "127.0.0.1:8443"
  };

  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the form proxy settings take.
  std::string url() const;
  // "socks5://127.0.0.1:<port>".
  std::string socksUrl() const;
  std::vector<Entry> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

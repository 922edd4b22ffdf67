#pragma once
// Loopback peers of the relay for its tests and benchmark: what the core's
// SOCKS entry, a gost-plugin server and a target do, each on its own
// thread. Nothing here is part of the program.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::gost::testing {

// A self-signed certificate (ECDSA P-256) for the names, made fresh.
struct TestCert {
  std::string certPem;
  std::string keyPem;
};
TestCert makeCert(const std::vector<std::string>& dnsNames);

// Sends back every byte it receives.
class EchoTarget {
 public:
  EchoTarget();
  ~EchoTarget();
  int port() const;

  // The server's state, shared with its tasks.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A SOCKS5 server with user name and password authentication on a given
// port of 127.0.0.1; every host name leads to 127.0.0.1.
class SocksEntry {
 public:
  struct Request {
    std::string user;
    std::string host;
    int port = 0;
  };
  SocksEntry(int port, std::string password);
  ~SocksEntry();
  std::vector<Request> requests() const;
  // The listener goes away (connections already made stay), as when the
  // core stops.
  void stopListening();

  // The server's state, shared with its tasks.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A WebSocket server as the gost plugin's server end: each connection is
// passed on to the target, plain or through the multiplexer.
class GostServer {
 public:
  struct Settings {
    bool tls = false;
    TestCert cert{};
    bool mux = false;
    int targetPort = 0;
    // Multiplexed: answer the stream's first data with a frame of an
    // unknown version instead of passing it on.
    bool malformed = false;
  };
  struct Upgrade {
    std::string target;                          // request target
    std::map<std::string, std::string> headers;  // as sent, names as written
    std::string sni;                             // TLS server name, if any
    std::string alpn;                            // offered ALPN list, wire form
    std::uint32_t streamId = 0;                  // first multiplexer stream
  };
  explicit GostServer(Settings s);
  ~GostServer();
  int port() const;
  std::vector<Upgrade> upgrades() const;

  // The server's state, shared with its tasks.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::gost::testing

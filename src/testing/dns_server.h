#pragma once
// A loopback DNS server for tests: answers A queries for the names it was
// given, over UDP and TCP on the same port, on a thread of its own from
// construction to destruction. Unknown names get NXDOMAIN.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class DnsServer {
 public:
  DnsServer();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const;
  // The A records of name (lower case, without the final ".").
  void answer(const std::string& name, std::vector<std::array<std::uint8_t, 4>> addresses);
  // UDP answers carry only the TC bit, so clients must ask again over TCP.
  void truncateUdp(bool on);
  // Queries received so far over each transport.
  int udpQueries() const;
  int tcpQueries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

#pragma once
// IP addresses and prefixes with Go net/netip rules, and host:port helpers
// with Go net rules.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common {

class IpAddr {
 public:
  IpAddr() = default;  // the zero (invalid) address
  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(std::array<std::uint8_t, 16> b, std::string zone = {});

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  int bitLen() const { return bits_; }
  const std::string& zone() const { return zone_; }
  // 16 bytes; an IPv4 address is held in its 4-in-6 form.
  const std::array<std::uint8_t, 16>& bytes16() const { return b_; }
  std::array<std::uint8_t, 4> bytes4() const;
  IpAddr unmap() const;  // ::ffff:a.b.c.d -> a.b.c.d
  IpAddr withoutZone() const;

  bool isLoopback() const;
  bool isPrivate() const;
  // 169.254.0.0/16 or fe80::/10 (a 4-in-6 address as IPv4).
  bool isLinkLocalUnicast() const;
  bool isUnspecified() const;

  // netip.Addr.String: dotted quad, RFC 5952 for IPv6 with ::ffff:a.b.c.d
  // for mapped addresses, "%zone" appended; "invalid IP" for the zero value.
  std::string toString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  std::strong_ordering operator<=>(const IpAddr& o) const;

 private:
  std::array<std::uint8_t, 16> b_{};
  int bits_ = 0;
  std::string zone_;
};

// netip.ParseAddr: no leading zeros in dotted quads, zones only on IPv6.
[[nodiscard]] Result<IpAddr> parseAddr(std::string_view s);

class Prefix {
 public:
  Prefix() = default;
  Prefix(IpAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }
  // Host bits cleared.
  Prefix masked() const;
  bool contains(const IpAddr& ip) const;
  // "addr/bits"
  std::string toString() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// netip.ParsePrefix: a zone is refused, "/08" (leading zero) refused, host
// bits kept (call masked() where they must be cleared).
[[nodiscard]] Result<Prefix> parsePrefix(std::string_view s);

// net.JoinHostPort: brackets a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
struct HostPort {
  std::string host;
  std::string port;
};
// net.SplitHostPort.
[[nodiscard]] Result<HostPort> splitHostPort(std::string_view hostport);

}  // namespace corvane::common

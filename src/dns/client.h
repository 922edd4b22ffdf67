#pragma once
// A small DNS client: the IPv4 addresses of a name, asked of one server
// over UDP (TCP when the answer does not fit) or of the system's resolver,
// within a time limit and the caller's stop token.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/ip.h"

namespace corvane::dns {

struct Server {
  std::string host;  // an address or a name
  std::uint16_t port = 53;
  bool tcp = false;
};

// How a DNS server setting is asked: "udp://" + address over UDP, "tcp://" +
// address over TCP, an address without a scheme over UDP, port 53 when none
// is given. Nothing (the system's resolver) for an empty text, "local",
// "dhcp" (any case) and any other URL (encrypted DNS, which this client
// does not speak).
std::optional<Server> parseServer(std::string_view text);

// The A records of name from the server. A server given by name is looked
// up through the system's resolver first, within the same limit.
[[nodiscard]] common::Result<std::vector<common::IpAddr>> lookupIPv4(const Server& server, std::string_view name,
                                                                     common::Duration limit, std::stop_token stop = {});

// The IPv4 addresses of name from the system's resolver.
[[nodiscard]] common::Result<std::vector<common::IpAddr>> systemLookupIPv4(std::string_view name,
                                                                           common::Duration limit,
                                                                           std::stop_token stop = {});

// parseServer, then lookupIPv4 or systemLookupIPv4.
[[nodiscard]] common::Result<std::vector<common::IpAddr>> resolveIPv4(std::string_view serverText,
                                                                      std::string_view name, common::Duration limit,
                                                                      std::stop_token stop = {});

}  // namespace corvane::dns

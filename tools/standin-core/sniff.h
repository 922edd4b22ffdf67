#pragma once
// Protocol sniffing on the first bytes a client sends: an HTTP request (name
// from its Host header), a TLS ClientHello (name from its server name
// extension) or a DNS query over TCP.

#include <optional>
#include <string>
#include <string_view>

namespace standin {

struct Sniffed {
  std::string protocol;  // "http", "tls" or "dns"
  std::string host;      // empty for dns
};

std::optional<Sniffed> sniffProtocol(std::string_view data);

}  // namespace standin

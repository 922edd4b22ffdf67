/*
 * Guesses the protocol of a connection from its first bytes, and the host name where HTTP or TLS
 * reveals one. Each sniffer returns nothing when the bytes do not fit its protocol, and a result
 * with an empty host when they fit but no name was found. No state is kept between calls, so each
 * call judges only the bytes it is given.
 */
#include "sniff.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace standin {

namespace {

std::optional<Sniffed> sniffHttp(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && data[i] >= 'A' && data[i] <= 'Z') ++i;
  if (i == 0 || i >= data.size() || data[i] != ' ') return std::nullopt;
  auto lineEnd = data.find("\r\n");
  // The whole request line must have arrived; a method alone is not enough.
  if (lineEnd == std::string_view::npos || data.substr(0, lineEnd).find(" HTTP/1.") == std::string_view::npos) {
    return std::nullopt;
  }
  Sniffed out{"http", ""};
  std::size_t at = lineEnd + 2;
  while (at < data.size()) {
    auto end = data.find("\r\n", at);
    // Stops at the blank line after the headers or at a header still incomplete; the result is
    // then "http" without a host.
    if (end == std::string_view::npos || end == at) break;
    std::string_view line = data.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "host") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (!value.empty() && value.front() == '[') {
      auto close = value.find(']');
      // "[::1]:8080" gives "::1": the bracket closes at index 4, so three characters are taken.
      // The other branch cuts "a.example:80" at its colon.
      out.host = std::string(value.substr(1, close == std::string_view::npos ? value.size() - 1 : close - 1));
    } else {
      out.host = std::string(value.substr(0, value.find(':')));
    }
    break;
  }
  return out;
}

// Reads a ClientHello far enough to find the server name extension.
std::optional<Sniffed> sniffTls(std::string_view data) {
  // The cast through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed.
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(data[i])); };
  auto u16 = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
  if (data.size() < 9 || byte(0) != 0x16 || byte(1) != 0x03 || byte(5) != 0x01) return std::nullopt;
  // This is offset 43, the session id's length byte. With a 32-byte id, the next step moves p to
  // 76, where the cipher suite length starts.
  std::size_t p = 9 + 2 + 32;  // record and handshake headers, client version, random
  if (p >= data.size()) return std::nullopt;
  p += 1 + byte(p);  // session id
  if (p + 2 > data.size()) return std::nullopt;
  p += 2 + u16(p);  // cipher suites
  if (p + 1 > data.size()) return std::nullopt;
  p += 1 + byte(p);  // compression methods
  if (p + 2 > data.size()) return Sniffed{"tls", ""};
  // Capped at the bytes received, so a ClientHello cut short is still searched as far as it goes.
  std::size_t end = std::min<std::size_t>(data.size(), p + 2 + u16(p));
  p += 2;
  while (p + 4 <= end) {
    unsigned type = u16(p);
    std::size_t length = u16(p + 2);
    p += 4;
    if (p + length > end) break;
    // Type 0 is the server name extension: two bytes of list length, one of name type (0 for a
    // host name) and two of name length, so the name starts at p + 5.
    if (type == 0 && length >= 5 && byte(p + 2) == 0) {
      std::size_t nameLength = u16(p + 3);
      if (p + 5 + nameLength <= end) return Sniffed{"tls", std::string(data.substr(p + 5, nameLength))};
    }
    p += length;
  }
  return Sniffed{"tls", ""};
}

// Expects DNS as sent over TCP, where two length bytes precede the message. That puts the flags at
// offset 4 and the question count at 6, and makes 14 bytes the minimum: 2 plus the 12-byte header.
std::optional<Sniffed> sniffDns(std::string_view data) {
  if (data.size() < 14) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(data[i])); };
  unsigned length = (byte(0) << 8) | byte(1);
  bool query = (byte(4) & 0x80) == 0 && ((byte(4) >> 3) & 0x0f) == 0;
  unsigned questions = (byte(6) << 8) | byte(7);
  if (length < 12 || !query || questions == 0) return std::nullopt;
  return Sniffed{"dns", ""};
}

}  // namespace

// DNS comes last because its test is the loosest: it checks a few header fields and no fixed
// marker.
std::optional<Sniffed> sniffProtocol(std::string_view data) {
  if (auto http = sniffHttp(data)) return http;
  if (auto tls = sniffTls(data)) return tls;
  return sniffDns(data);
}

}  // namespace standin

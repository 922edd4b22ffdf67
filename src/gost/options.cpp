/*
 * Turns the loosely typed "gost" map into an Options value and derives parts of the upgrade
 * request from it. fromOutbound finds the map and passes it to optionsFrom, whose typed lookups
 * fall back to a default instead of throwing. requestHeader filters user headers: it checks the
 * bytes, brings the name to canonical form, then compares it with the handshake's own names. No
 * state is kept between calls.
 */
#include "gost/options.h"

#include <array>

#include "common/text.h"

namespace corvane::gost {

namespace {

using common::json;

std::string stringAt(const json& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolAt(const json& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) is tested as 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers the handshake writes itself; a second copy would make the
// request invalid, so a user's copy is left out.
constexpr std::array<std::string_view, 6> kHandshakeHeaders = {"Upgrade",
                                                               "Connection",
                                                               "Sec-Websocket-Key",
                                                               "Sec-Websocket-Version",
                                                               "Sec-Websocket-Extensions",
                                                               "Sec-Websocket-Protocol"};

}  // namespace

Options optionsFrom(const json& gost) {
  Options o;
  if (!gost.is_object()) return o;
  o.Host = stringAt(gost, "host");
  o.Path = stringAt(gost, "path");
  o.Mux = boolAt(gost, "mux");
  o.TLS = boolAt(gost, "tls");
  o.SNI = stringAt(gost, "sni");
  o.Insecure = boolAt(gost, "insecure");
  auto h = gost.find("headers");
  if (h != gost.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (it.value().is_string()) o.Headers.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  return o;
}

std::optional<Options> fromOutbound(const json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  auto it = outbound.find("gost");
  if (it == outbound.end() || !it->is_object()) return std::nullopt;
  return optionsFrom(*it);
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // Returns before any letter is changed, so "bad name" does not become "Bad name".
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word: "x--y" gives "X--Y", but "a_b" gives "A_b".
    upper = c == '-';
  }
  return out;
}

std::string urlPath(const Options& o) {
  // An empty path takes the other branch and becomes "/".
  if (common::hasPrefix(o.Path, "/")) return o.Path;
  return "/" + o.Path;
}

std::optional<std::pair<std::string, std::string>> requestHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::nullopt;
  }
  for (unsigned char c : value) {
    // CR and LF are refused because they would start another header line; tab and bytes from 0x80
    // up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  }
  std::string key = canonicalHeaderKey(name);
  // The match is exact and relies on the canonical key: "Sec-WebSocket-Key" arrives here as
  // "Sec-Websocket-Key", the table's spelling.
  for (auto h : kHandshakeHeaders) {
    if (key == h) return std::nullopt;
  }
  return std::make_pair(std::move(key), std::string(value));
}

}  // namespace corvane::gost

#pragma once
// Bringing an outbound map into the form the core accepts, with the name
// normalisers for Shadowsocks methods and uTLS fingerprints, and the constant
// tables and patterns of the import code.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/regex.h"

namespace corvane::link {

// Shadowsocks methods the core accepts (after SSMethod).
inline constexpr std::array<std::string_view, 18> kShadowsocksMethods = {
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
};

// uTLS fingerprint names the core accepts.
inline constexpr std::array<std::string_view, 15> kUtlsFingerprints = {
    "chrome",
    "chrome_psk",
    "chrome_psk_shuffle",
    "chrome_padding_psk_shuffle",
    "chrome_pq",
    "chrome_pq_psk",
    "firefox",
    "edge",
    "safari",
    "360",
    "qq",
    "ios",
    "android",
    "random",
    "randomized",
};

// Outbound types that turn UDP off with "network": "tcp".
inline constexpr std::array<std::string_view, 4> kTcpNetworkTypes = {"shadowsocks", "vmess", "vless", "trojan"};
// QUIC-based outbound types: their "tls" carries no "utls".
inline constexpr std::array<std::string_view, 4> kQuicTypes = {"hysteria", "hysteria2", "tuic", "naive"};
// The only "tls" keys a naive outbound keeps.
inline constexpr std::array<std::string_view, 5> kNaiveTlsKeys = {"enabled", "server_name", "certificate",
                                                                  "certificate_path", "ech"};

bool isShadowsocksMethod(std::string_view method);
bool takesTcpNetwork(std::string_view type);
bool isQuicType(std::string_view type);

// Trimmed, lower-cased, aliases mapped (chacha20-poly1305 and the like).
std::string SSMethod(std::string_view method);

// One of kUtlsFingerprints, or "" for no uTLS at all.
std::string UTLSFingerprint(std::string_view name);

// What the "utls" map of a "tls" map should become. When changed is false
// the tls map's own utls stays as it is; when true, utls holds the map to
// use, or nothing when the utls is to be removed.
struct UtlsForCore {
  std::optional<common::json> utls;
  bool changed = false;
};
UtlsForCore utlsForCore(const common::json& tls);

// The one normalisation of an outbound map. Never changes the given map;
// returns the very same pointer when nothing needs changing, otherwise a
// new map. Applying it twice gives the result of applying it once.
common::SharedJson ForCore(const common::SharedJson& outbound);

// Patterns compiled once and shared read-only.
// A whole value written as a Markdown link "[text](target)"; group 1 is the text.
const common::Regex& markdownLinkPattern();
// A Surge snell proxy line "name = snell, rest"; groups 1 and 2.
const common::Regex& surgeSnellPattern();
// A line that begins with a top-level key of a Clash document.
const common::Regex& clashKeyPattern();

}  // namespace corvane::link

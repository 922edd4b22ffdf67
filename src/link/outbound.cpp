/*
 * Brings an outbound map into the core's form by copying it on the first change: ForCore removes
 * domain_resolver, rewrites tls, then applies the rule for the outbound's type. All reads go to
 * the input map and all writes to the copy, so no rule sees another's result. SSMethod and
 * UTLSFingerprint supply the normalised names, and a name is stored only when it differs from the
 * one present, so a second pass finds nothing to do. The patterns at the end are each compiled on
 * the first call.
 */
#include "link/outbound.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace corvane::link {

using common::json;

namespace {

// The match is exact and case-sensitive, so a name has to be trimmed and lower-cased before it is
// looked up.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

struct Alias {
  std::string_view alias;
  std::string_view method;
};
// Aliases are compared after lower-casing, so they must be written in lower case here. No method
// on the right may be an alias on the left, or normalising twice would give another name than
// normalising once.
constexpr Alias kMethodAliases[] = {
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
    {"xchacha20-poly1305", "xchacha20-ietf-poly1305"},
    {"aead_aes_128_gcm", "aes-128-gcm"},
    {"aead_aes_192_gcm", "aes-192-gcm"},
    {"aead_aes_256_gcm", "aes-256-gcm"},
    {"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
    {"plain", "none"},
    {"dummy", "none"},
};

// Longer prefixes that share a start with shorter ones come first.
constexpr std::string_view kUtlsPrefixes[] = {"randomized", "random", "chrome", "firefox", "edge",
                                              "safari",     "360",    "qq",     "ios",     "android"};

common::Regex compileOnce(std::string_view pattern) {
  auto re = common::Regex::compile(pattern);
  // The patterns are constants of this file; one that does not compile is a
  // build mistake, not a run-time condition.
  if (!re) std::abort();
  return std::move(*re);
}

// Null means either a missing key or a value that is not text. The pointer leads into obj, so it
// lasts only as long as that member.
const std::string* textAt(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

bool isShadowsocksMethod(std::string_view method) { return contains(kShadowsocksMethods, method); }
bool takesTcpNetwork(std::string_view type) { return contains(kTcpNetworkTypes, type); }
bool isQuicType(std::string_view type) { return contains(kQuicTypes, type); }

std::string SSMethod(std::string_view method) {
  std::string m = common::toLower(common::trimSpace(method));
  for (const auto& a : kMethodAliases) {
    if (m == a.alias) return std::string(a.method);
  }
  // An unknown name comes back cleaned, not refused; isShadowsocksMethod is what tells whether it
  // is accepted.
  return m;
}

std::string UTLSFingerprint(std::string_view name) {
  // Nearly every name is already one of them.
  if (contains(kUtlsFingerprints, name)) return std::string(name);
  std::string s = common::toLower(common::trimSpace(name));
  if (contains(kUtlsFingerprints, s)) return s;
  std::string_view rest = s;
  // The prefix goes only after the exact lookups, so "hellochrome_psk" becomes "chrome_psk" here
  // and then just "chrome" in the loop below.
  if (rest.starts_with("hello")) rest.remove_prefix(5);
  // This must come before the fallback, which would turn "none" into "chrome".
  if (rest.empty() || rest == "go" || rest == "none" || rest == "golang") return {};
  for (std::string_view p : kUtlsPrefixes) {
    if (rest.starts_with(p)) return std::string(p);
  }
  return "chrome";
}

UtlsForCore utlsForCore(const json& tls) {
  if (!tls.is_object()) return {};
  auto it = tls.find("utls");
  if (it == tls.end() || !it->is_object()) return {};
  const std::string* fp = textAt(*it, "fingerprint");
  // An empty fingerprint is left alone here; further down, an empty normalised name means the utls
  // is removed.
  if (!fp || fp->empty() || contains(kUtlsFingerprints, *fp)) return {};
  std::string norm = UTLSFingerprint(*fp);
  if (norm == *fp) return {};
  if (norm.empty()) {
    // The presence of a reality map decides, whatever its "enabled" says: fingerprint "none"
    // becomes "chrome" with it, and without it the utls goes.
    auto reality = tls.find("reality");
    if (reality == tls.end() || !reality->is_object()) return {std::nullopt, true};
    norm = "chrome";
  }
  json utls = *it;
  utls["fingerprint"] = std::move(norm);
  return {std::move(utls), true};
}

// The link readers' forCoreMayChange (parse.cpp) tells from their own map
// whether one of these rules applies: a rule added here goes there too
// (the damaged-link test and the link fuzz harness catch a miss).
common::SharedJson ForCore(const common::SharedJson& outbound) {
  if (!outbound || !outbound->is_object()) return outbound;
  const json& in = *outbound;
  const std::string* typePtr = textAt(in, "type");
  const std::string_view type = typePtr ? std::string_view(*typePtr) : std::string_view();

  // Made on the first change only, so the common unchanged path copies nothing.
  std::shared_ptr<json> out;
  // Later calls return the same copy, so changes add up. Iterators and pointers into the input
  // stay valid, as only the copy is written.
  auto edit = [&]() -> json& {
    if (!out) out = std::make_shared<json>(in);
    return *out;
  };

  if (in.contains("domain_resolver")) edit().erase("domain_resolver");

  if (auto tlsIt = in.find("tls"); tlsIt != in.end() && tlsIt->is_object()) {
    const json& tls = *tlsIt;
    const bool quic = isQuicType(type);
    const bool naive = type == "naive";
    // naive falls under both rules, but kNaiveTlsKeys has no "utls", so they agree.
    auto dropped = [&](const std::string& key) {
      return (key == "utls" && quic) || (naive && !contains(kNaiveTlsKeys, key));
    };
    bool anyDropped = false;
    for (auto it = tls.begin(); it != tls.end() && !anyDropped; ++it) anyDropped = dropped(it.key());
    UtlsForCore utls = utlsForCore(tls);
    if (anyDropped || utls.changed) {
      json fresh = json::object();
      for (auto it = tls.begin(); it != tls.end(); ++it) {
        // Dropping is tested first, so a QUIC type loses its utls even when utlsForCore made a new
        // one.
        if (dropped(it.key())) continue;
        if (it.key() == "utls" && utls.changed) {
          if (utls.utls) fresh["utls"] = std::move(*utls.utls);
          continue;
        }
        fresh[it.key()] = it.value();
      }
      edit()["tls"] = std::move(fresh);
    }
  }

  if (type == "hysteria2") {
    if (auto it = in.find("obfs"); it != in.end() && it->is_object()) {
      // A missing, empty or non-text password removes the whole obfs map.
      const std::string* pw = textAt(*it, "password");
      if (!pw || pw->empty()) edit().erase("obfs");
    }
  } else if (type == "shadowsocks") {
    if (const std::string* method = textAt(in, "method"); method && !method->empty()) {
      std::string norm = SSMethod(*method);
      if (norm != *method) edit()["method"] = std::move(norm);
    }
  } else if (type == "vless") {
    constexpr std::string_view kVision = "xtls-rprx-vision";
    if (const std::string* flow = textAt(in, "flow"); flow && !flow->empty() && *flow != kVision) {
      std::string_view f = *flow;
      // The suffix is 7 characters long. "xtls-rprx-vision-udp443" is cut to kVision and kept;
      // "xtls-rprx-direct-udp443" is cut to another flow and erased.
      if (f.ends_with("-udp443")) f.remove_suffix(7);
      if (f == kVision) {
        edit()["flow"] = std::string(kVision);
      } else {
        edit().erase("flow");
      }
    }
  }

  if (!out) return outbound;
  return out;
}

const common::Regex& markdownLinkPattern() {
  static const common::Regex re = compileOnce(R"(^\[([^\]]+)\]\([^)]*\)$)");
  return re;
}

const common::Regex& surgeSnellPattern() {
  // The first group is lazy, so spaces before the equals sign stay out of the name; those after
  // the comma stay in group 2.
  static const common::Regex re = compileOnce(R"(^(.+?)\s*=\s*snell\s*,(.*)$)");
  return re;
}

const common::Regex& clashKeyPattern() {
  static const common::Regex re = compileOnce(
      R"((?m)^(proxies|Proxy|proxy-providers|proxy-groups|Proxy Group|mixed-port|socks-port|port|redir-port|allow-lan|external-controller|rules|Rule)\s*:)");
  return re;
}

}  // namespace corvane::link

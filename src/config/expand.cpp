/*
 * Turns a stored node into the core outbounds that one connection runs through, in dial order.
 * Expand gathers the levels of the node, or of each chain member in turn, into one list of hops;
 * expandHops tags them, splits off ShadowTLS handshakes and points each hop at the one before.
 * Tags are reserved in the caller's set before they are written into an outbound. Chain checks all
 * come before the first tag is made, so a failed expansion leaves that set unchanged. Stored
 * outbounds are copied, not edited.
 */
#include "config/expand.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "common/format.h"
#include "i18n/i18n.h"
#include "link/outbound.h"

namespace corvane::config {

namespace {

using common::json;

// Holds the map of the outbound that this one dials through, nested to any depth. It is removed
// from every outbound built here.
constexpr std::string_view kViaKey = "corvane_via";
constexpr std::string_view kShadowTLSKey = "shadowtls";
// An outbound whose type is absent or not text is not matched by this list and still gets the
// keep-alive values.
constexpr std::array<std::string_view, 5> kNoKeepAlive = {"wireguard", "selector", "urltest", "block", "dns"};

// Null when the key is absent or its value is not text. The pointer refers into obj, so it must
// not be used after that value is changed or erased.
const std::string* textAt(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// obj must be a JSON object, since reading a key from an iterator over another type throws; the
// callers check this first.
json copyWithout(const json& obj, std::string_view key) {
  json out = json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() != key) out[it.key()] = it.value();
  }
  return out;
}

// The node's outbound and its dial-through levels, deepest kept level first
// and the node itself last; a level beyond the fifth is dropped, so the
// fifth dials directly. A node without an outbound map is one empty level.
std::vector<json> collectLevels(const common::SharedJson& outbound) {
  std::vector<json> levels;
  const json* cur = outbound && outbound->is_object() ? outbound.get() : nullptr;
  if (!cur) return {json::object()};
  // With six levels s0 to s5, the walk keeps s0 to s4 and the reversal below gives s4, s3, s2, s1,
  // s0.
  while (cur && levels.size() < static_cast<std::size_t>(kMaxLevels)) {
    levels.push_back(copyWithout(*cur, kViaKey));
    auto via = cur->find(kViaKey);
    // A value that is not a map ends the walk as if the key were absent.
    cur = via != cur->end() && via->is_object() ? &*via : nullptr;
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

// With "T / 1" and "T / 1'" taken, "T / 1" becomes "T / 1''". Without a set the tag is returned as
// it is and nothing guards against duplicates.
std::string takeTag(std::string tag, UsedTags* used) {
  if (!used) return tag;
  while (used->contains(tag)) tag += "'";
  used->insert(tag);
  return tag;
}

// The outbound normalised for the core, without dial-through levels, with
// its tag and keep-alive.
json withTag(const common::SharedJson& outbound, std::string_view tag) {
  common::SharedJson norm = link::ForCore(outbound);
  // The key is removed here as well because Expand passes a plain node's stored map whole, where a
  // dial-through value that is not a map can remain. Without a usable map the outbound has only
  // its tag and keep-alive values.
  json out = norm && norm->is_object() ? copyWithout(*norm, kViaKey) : json::object();
  // Replaces any tag the stored map carried.
  out["tag"] = tag;
  keepAlive(out);
  return out;
}

json withTag(json level, std::string_view tag) { return withTag(std::make_shared<const json>(std::move(level)), tag); }

json valueOrNull(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// Splits a ShadowTLS handshake off into a detour outbound that the node
// dials through. The result is the detour (when there is one), then the node.
std::vector<json> withTransport(json node, UsedTags* used) {
  auto st = node.find(kShadowTLSKey);
  if (st == node.end() || !st->is_object()) return {std::move(node)};
  // The options are moved out first, because the erase below destroys the value that st refers to.
  json opts = std::move(*st);
  node.erase(std::string(kShadowTLSKey));

  const std::string* own = textAt(node, "tag");
  // Built from the node's tag, so the node must be tagged before it comes here: "T" gives "T /
  // shadowtls".
  std::string tag = takeTag((own ? *own : std::string()) + " / shadowtls", used);

  json detour = json::object();
  detour["type"] = "shadowtls";
  detour["tag"] = tag;
  detour["server"] = valueOrNull(node, "server");
  detour["server_port"] = valueOrNull(node, "server_port");
  detour["version"] = valueOrNull(opts, "version");
  json tls = json::object();
  tls["enabled"] = true;
  if (const std::string* sni = textAt(opts, "server_name"); sni && !sni->empty()) tls["server_name"] = *sni;
  const std::string* fpText = textAt(opts, "fingerprint");
  std::string fp = link::UTLSFingerprint(fpText ? *fpText : std::string());
  if (!fp.empty()) {
    json utls = json::object();
    utls["enabled"] = true;
    utls["fingerprint"] = fp;
    tls["utls"] = std::move(utls);
  }
  detour["tls"] = std::move(tls);
  if (auto pw = opts.find("password"); pw != opts.end()) detour["password"] = *pw;
  // The detour takes over whatever the node dialled through. This must happen before the node's
  // own detour is overwritten below.
  if (auto d = node.find("detour"); d != node.end()) detour["detour"] = *d;

  node["detour"] = tag;
  std::vector<json> out;
  out.push_back(std::move(detour));
  out.push_back(std::move(node));
  return out;
}

// Tags and links a dial order: hop i of k below the last is "T / i" (with
// "'" appended while taken), the last hop is T; each hop dials through the
// one before it.
Expansion expandHops(std::vector<json> hops, const std::vector<std::int64_t>& groups, std::string_view tag,
                     UsedTags* used) {
  Expansion out;
  std::string previous;
  const std::size_t k = hops.size();
  for (std::size_t i = 0; i < k; ++i) {
    std::string hopTag = i + 1 < k ? std::string(tag) + " / " + std::to_string(i + 1) : std::string(tag);
    if (used) {
      if (i + 1 < k) {
        hopTag = takeTag(std::move(hopTag), used);
      } else {
        // The last hop keeps the given tag even when the set already holds it, as callers may have
        // reserved it; takeTag would rename it to "T'".
        used->insert(hopTag);
      }
    }
    json o = withTag(std::move(hops[i]), hopTag);
    // A stored detour has no place in the dial order. It goes before the ShadowTLS split, which
    // would otherwise hand it on to the detour outbound.
    o.erase("detour");
    std::vector<json> parts = withTransport(std::move(o), used);
    // The front part is the ShadowTLS detour if there is one, else the hop itself. The first hop
    // gets no detour and dials directly.
    if (i > 0) parts.front()["detour"] = previous;
    for (auto& part : parts) {
      out.outbounds.push_back(std::move(part));
      out.groups.push_back(groups[i]);
    }
    // The next hop dials through the node, not through its ShadowTLS detour.
    previous = std::move(hopTag);
  }
  return out;
}

ChainError chainError(const store::Profile& p, std::int64_t hop, std::string msg) {
  return ChainError{p.name, hop, std::move(msg)};
}

std::string countText() { return common::sprintf(i18n::T("需要 %d 到 %d 个节点"), kChainMin, kChainMax); }

}  // namespace

std::string ChainError::message() const {
  if (Hop != 0) return common::sprintf(i18n::T("链式代理“%s”的第 %d 跳：%s"), Chain, Hop, Msg);
  return common::sprintf(i18n::T("链式代理“%s”：%s"), Chain, Msg);
}

common::Error ChainError::error() const { return common::Error(message(), std::string(kChainErrorCode)); }

void keepAlive(json& outbound) {
  const std::string* type = textAt(outbound, "type");
  if (type && std::find(kNoKeepAlive.begin(), kNoKeepAlive.end(), *type) != kNoKeepAlive.end()) return;
  if (!outbound.contains("tcp_keep_alive")) outbound["tcp_keep_alive"] = "15s";
  if (!outbound.contains("tcp_keep_alive_interval")) outbound["tcp_keep_alive_interval"] = "30s";
}

[[nodiscard]] std::expected<Expansion, ChainError> Expand(std::string_view tag, const MemberLookup& member,
                                                          UsedTags* used, const store::Profile& p) {
  if (!p.IsChain()) {
    common::SharedJson own = p.outbound.tree();
    std::vector<json> levels = collectLevels(own);
    if (levels.size() > 1) {
      // Sized before levels is moved away in the next line.
      std::vector<std::int64_t> groups(levels.size(), p.groupId);
      return expandHops(std::move(levels), groups, tag, used);
    }
    // No dial-through: the node keeps its own detour.
    if (!own) own = std::make_shared<const json>(json::object());
    // expandHops would erase the stored detour, so a single level is built here without it.
    Expansion out;
    out.outbounds = withTransport(withTag(own, tag), used);
    out.groups.assign(out.outbounds.size(), p.groupId);
    return out;
  }

  const auto n = static_cast<std::int64_t>(p.chain.size());
  if (n < kChainMin || n > kChainMax) return std::unexpected(chainError(p, 0, countText()));
  std::vector<json> hops;
  std::vector<std::int64_t> groups;
  for (std::int64_t i = 0; i < n; ++i) {
    // An empty lookup counts as a missing member, so the first hop is reported.
    std::optional<store::Profile> m = member ? member(p.chain[i]) : std::nullopt;
    if (!m) return std::unexpected(chainError(p, i + 1, i18n::T("节点已不存在")));
    if (m->IsChain()) return std::unexpected(chainError(p, i + 1, i18n::T("不能是另一个链式代理")));
    // A member's deepest level comes first, so it is the one that dials through the previous
    // member's node.
    for (auto& level : collectLevels(m->outbound.tree())) {
      hops.push_back(std::move(level));
      groups.push_back(m->groupId);
    }
  }
  // The earlier check counts members, this one hops: three members of three levels pass the first
  // but make nine hops. ShadowTLS detours are split off later and do not count.
  if (hops.size() > static_cast<std::size_t>(kChainMax)) return std::unexpected(chainError(p, 0, countText()));
  return expandHops(std::move(hops), groups, tag, used);
}

}  // namespace corvane::config

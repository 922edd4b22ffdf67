/*
 * Reads the remote providers out of a Clash document, filters and alters the nodes fetched from
 * them, and builds the resolver that supplies a dialer-proxy chain. A caller lists the providers,
 * drops nodes with Excluded, then passes the others to Apply together with a resolver from
 * ClashDialer. Outbound trees are shared, so changes are made on copies. The resolver keeps its
 * nodes, name index and parsed trees in one state object that lives as long as any copy of the
 * function.
 */
#include "clash/providers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "clash/cmap.h"
#include "clash/document.h"
#include "clash/proxy.h"
#include "clash/via.h"
#include "common/format.h"
#include "common/guarded.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "link/outbound.h"

namespace corvane::clash {

using common::json;
using i18n::T;

namespace {

// The Clash type name of each outbound type.
std::string_view clashTypeName(std::string_view type) {
  // These types have the same name on both sides; the two that differ are handled first.
  static constexpr std::string_view kSame[] = {"vmess", "vless",  "trojan",   "hysteria",  "hysteria2",
                                               "tuic",  "anytls", "http",     "wireguard", "ssh",
                                               "snell", "naive",  "shadowtls"};
  if (type == "shadowsocks") return "ss";
  if (type == "socks") return "socks5";
  for (std::string_view t : kSame) {
    if (t == type) return t;
  }
  // An empty result means that no Clash name is known, and Excluded tests for it before comparing.
  return {};
}

// The name the resolver's probe carries; no document name can reach it.
const std::string kProbeName("\0probe", 6);

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::vector<ClashProvider> ClashProviders(std::string_view text) {
  std::string_view body = text;
  // The byte order mark is removed before trimming so that the trim reaches white space behind it.
  if (hasPrefix(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  body = common::trimSpace(body);
  if (!looksClash(body)) return {};
  auto root = yaml::parse(body);
  if (!root) return {};
  return ClashProviders(*root);
}

std::vector<ClashProvider> ClashProviders(const yaml::NodePtr& root) {
  std::vector<ClashProvider> out;
  ClashDoc doc;
  if (!UnmarshalYAML(root, doc) || !doc.providers) return out;
  for (const yaml::Entry& e : doc.providers->entries()) {
    if (!e.key->isScalar()) continue;
    const CMap entry = CMap::of(e.value);
    std::string url(common::trimSpace(entry.s("url")));
    if (!hasPrefix(url, "http://") && !hasPrefix(url, "https://")) continue;
    ClashProvider p;
    p.Name = std::string(e.key->keyText());
    p.URL = std::move(url);
    p.Filter = entry.s("filter");
    p.Exclude = entry.s("exclude-filter");
    p.ExcludeType = entry.s("exclude-type");
    // The shared pointer holds the whole tree, so the override stays valid after doc is gone. An
    // override that is not a mapping leaves the pointer null.
    if (const CMap o = entry.m("override"); o.isMapping()) p.Override = yaml::share(doc.root, o.node());
    out.push_back(std::move(p));
  }
  // Providers with equal names keep their document order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ClashProvider& a, const ClashProvider& b) { return a.Name < b.Name; });
  return out;
}

bool ClashProvider::Excluded(const link::Node& node) const {
  if (ExcludeType.empty()) return false;
  const std::string type = node.type();
  const std::string_view clashName = clashTypeName(type);
  for (const std::string& raw : common::split(ExcludeType, "|")) {
    const std::string part = common::toLower(common::trimSpace(raw));
    // Empty parts, as in "socks||", are skipped so that they cannot match an empty type.
    if (part.empty()) continue;
    // Either naming works: a shadowsocks node is dropped by "ss" and by "shadowsocks". Parts are
    // whole names, so "hysteria" does not drop hysteria2.
    if ((!clashName.empty() && part == clashName) || part == type || (part == "hy2" && type == "hysteria2")) {
      return true;
    }
  }
  return false;
}

std::string ClashProvider::Apply(link::Node& node, const DialResolver& resolver) const {
  const CMap o = CMap::of(Override.get());
  if (o.empty()) return {};
  // The name changes first because the note below reports the new one.
  node.name = o.s("additional-prefix") + node.name + o.s("additional-suffix");

  // Edits go to this tree and reach the node only at the end, when something changed; other
  // holders of the old outbound see no difference.
  json out = node.outboundTree();
  const std::string type = node.type();
  bool changed = false;

  if (o.has("skip-cert-verify") && out.is_object()) {
    auto tls = out.find("tls");
    if (tls != out.end() && tls->is_object()) {
      auto enabled = tls->find("enabled");
      if (enabled != tls->end() && enabled->is_boolean() && enabled->get<bool>()) {
        // Text such as 'true' reads as false here, so it removes the flag.
        if (o.b("skip-cert-verify")) {
          (*tls)["insecure"] = true;
        } else {
          tls->erase("insecure");
        }
        changed = true;
      }
    }
  }
  // Only a real YAML false counts; the text 'false' leaves the network alone.
  if (const yaml::Node* udp = o.get("udp");
      udp && udp->kind() == yaml::Kind::Bool && !udp->boolValue() && link::takesTcpNetwork(type)) {
    out["network"] = "tcp";
    changed = true;
  }
  if (type == "hysteria" || type == "hysteria2") {
    // A leading number is enough, so '50 Mbps' gives 50. Zero leaves the node's own value in
    // place.
    if (std::int64_t up = o.i("up"); up > 0) {
      out["up_mbps"] = up;
      changed = true;
    }
    if (std::int64_t down = o.i("down"); down > 0) {
      out["down_mbps"] = down;
      changed = true;
    }
  }
  std::string note;
  if (const std::string target(common::trimSpace(o.s("dialer-proxy"))); !target.empty()) {
    std::optional<json> via = resolver ? resolver(target) : std::nullopt;
    // The target's chain may have three outbounds at most, as this node adds one more in front.
    if (!via || viaLevels(*via) >= 4) {
      note = common::sprintf(T("%s：找不到中转节点 %s，改为直接连接"), node.name, target);
    } else {
      out[link::kViaKey] = cloneOutbound(*via);
      changed = true;
    }
  }
  if (changed) node.outbound = out;
  return note;
}

namespace {

struct DialerState {
  explicit DialerState(const yaml::Node* groups) : resolver(std::in_place, groups) {}
  // Filled before the resolver is handed out and only read afterwards, so it needs no lock.
  std::vector<link::Node> nodes;
  common::Locked<ViaResolver> resolver;  // resolving fills its memo
  // Each node's outbound parsed once, when a chain first goes through it.
  common::Locked<std::vector<common::SharedJson>> trees;
};

}  // namespace

DialResolver ClashDialer(std::string_view text, const std::vector<link::Node>& nodes) {
  auto root = yaml::parse(common::trimSpace(text));
  return ClashDialer(root ? *root : nullptr, nodes);
}

DialResolver ClashDialer(const yaml::NodePtr& root, const std::vector<link::Node>& nodes) {
  ClashDoc doc;
  // A failed decode is replaced by an empty document: groups are then unknown, but the nodes can
  // still be found by name.
  if (!UnmarshalYAML(root, doc)) doc = ClashDoc();
  auto state = std::make_shared<DialerState>(doc.groups);
  state->nodes = nodes;
  {
    auto resolver = state->resolver.lock();
    // The index given here is what resolve returns, and it must fit both nodes and trees.
    for (std::size_t i = 0; i < state->nodes.size(); ++i) resolver->addNode(state->nodes[i].name, i);
  }
  state->trees.lock()->resize(state->nodes.size());

  return [state](std::string_view name) -> std::optional<json> {
    const std::string target(common::trimSpace(name));
    if (target.empty() || target == kProbeName) return std::nullopt;
    // The lock lasts for this statement only, so the two locks are never held together.
    const std::optional<std::size_t> found = state->resolver.lock()->resolve(target);
    if (!found) return std::nullopt;
    const link::Node& node = state->nodes[*found];
    if (!node.outbound) return std::nullopt;
    common::SharedJson tree;
    {
      // Parsing under the lock keeps two threads from filling the same slot. The handle is copied
      // out so that the cloning below runs unlocked.
      auto trees = state->trees.lock();
      common::SharedJson& held = (*trees)[*found];
      if (!held) held = node.outbound.tree();
      tree = held;
    }
    if (viaLevels(*tree) >= 4) return std::nullopt;
    return cloneOutbound(*tree);
  };
}

}  // namespace corvane::clash

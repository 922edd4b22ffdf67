/*
 * Turns a Clash YAML document into outbound nodes and then links them into dial-through chains.
 * parseClash converts each proxy entry, keeps its mapping at the same index as the node it gave,
 * and hands both lists to clashVia. That resolves the dialer-proxy entries in node order first and
 * then appends the relay groups as nodes, so those come last. Entries and chains that fail become
 * notes in skipped.
 */
#include "clash/document.h"

#include <optional>
#include <utility>
#include <vector>

#include "clash/proxy.h"
#include "clash/via.h"
#include "common/format.h"
#include "common/text.h"
#include "i18n/i18n.h"

namespace corvane::clash {

using common::json;
using i18n::T;

namespace {

// The nodes' outbound trees, each parsed from its text once however many
// chains go through it; a node given a new outbound gets its new tree.
class OutboundTrees {
 public:
  explicit OutboundTrees(std::vector<link::Node>& nodes) : nodes_(nodes) {}

  // Valid until the next call: relay nodes appended to the list grow it.
  const json& of(std::size_t i) {
    if (i >= trees_.size()) trees_.resize(nodes_.size());
    if (!trees_[i]) trees_[i] = nodes_[i].outboundTree();
    return *trees_[i];
  }
  // Sets "corvane_via" on node i's outbound.
  void setVia(std::size_t i, json via) {
    // A tree that is already parsed is moved out instead of being parsed again; its slot gets the
    // finished tree back below.
    json copy = i < trees_.size() && trees_[i] ? std::move(*trees_[i]) : nodes_[i].outboundTree();
    if (i >= trees_.size()) trees_.resize(nodes_.size());
    copy[link::kViaKey] = std::move(via);
    nodes_[i].outbound = copy;
    trees_[i] = std::move(copy);
  }

 private:
  std::vector<link::Node>& nodes_;
  std::vector<std::optional<json>> trees_;
};

}  // namespace

json cloneOutbound(const json& outbound) { return outbound; }

int viaLevels(const json& outbound) {
  int levels = 1;
  for (const json* v = link::Via(outbound); v && levels < link::kMaxHops; v = link::Via(*v)) ++levels;
  return levels;
}

std::vector<std::string> clashVia(std::vector<link::Node>& nodes, const std::vector<CMap>& mappings,
                                  const yaml::Node* groups, ViaStats* stats) {
  ViaResolver resolver(groups);
  // All proxies are registered before the first lookup, so a dialer-proxy may name a node further
  // down, but it copies the chain that node has at that moment. With C through B, B through A, and
  // A listed in that order, C gets B without A.
  for (std::size_t i = 0; i < nodes.size(); ++i) resolver.addNode(nodes[i].name, i);

  std::vector<std::string> notes;
  OutboundTrees trees(nodes);
  // Dial-through entries, in node order: a node that dials through an
  // earlier one copies that node's new chain.
  for (std::size_t i = 0; i < nodes.size() && i < mappings.size(); ++i) {
    const std::string target(common::trimSpace(mappings[i].s("dialer-proxy")));
    if (target.empty()) continue;
    const auto found = resolver.resolve(target);
    // A name can lead back to the node itself through a group, as when A dials through a select
    // group whose first resolvable member is A.
    if (!found || *found == i) {
      notes.push_back(common::sprintf(T("%s：找不到中转节点 %s，改为直接连接"), nodes[i].name, target));
      continue;
    }
    const json& via = trees.of(*found);
    // The node adds a level of its own: a target of 3 levels makes a chain of 4, a target of 4 is
    // refused.
    if (viaLevels(via) >= 4) {
      notes.push_back(common::sprintf(T("%s：中转层数太多，改为直接连接"), nodes[i].name));
      continue;
    }
    trees.setVia(i, cloneOutbound(via));
  }

  // Relay groups: the last member is the outermost hop.
  const std::vector<std::string> relays = resolver.relays();
  for (const std::string& name : relays) {
    std::vector<std::size_t> members;
    if (const auto* listed = resolver.members(name)) {
      // Members that do not resolve drop out before the size check, so [A, DIRECT, B] counts as
      // two hops.
      for (const std::string& member : *listed) {
        if (auto found = resolver.resolve(member)) members.push_back(*found);
      }
    }
    if (members.size() < ViaResolver::kMinRelay || members.size() > ViaResolver::kMaxRelay) {
      notes.push_back(common::sprintf(T("%s：relay 组需要 2 到 %d 个节点"), name, ViaResolver::kMaxRelay));
      continue;
    }
    json chain;
    bool first = true;
    for (std::size_t m : members) {
      json hop = cloneOutbound(trees.of(m));
      // A member brings only its own outbound, so the group's order alone decides the path. For
      // [A, B] the first pass leaves A as the chain, and the second makes B with A nested in it.
      if (hop.is_object()) hop.erase(std::string(link::kViaKey));
      if (!first) hop[link::kViaKey] = std::move(chain);
      chain = std::move(hop);
      first = false;
    }
    nodes.push_back(link::Node{name, chain});
    // Registered at once so that later groups can have this node as a member. Dialer-proxy entries
    // are already settled by now and do not see it.
    resolver.addNode(name, nodes.size() - 1);
  }
  if (stats) stats->lookups += resolver.lookups();
  return notes;
}

ClashResult parseClash(std::string_view text) { return parseClash(text, nullptr); }

ClashResult parseClash(std::string_view text, const yaml::NodePtr& root) {
  ClashResult result;
  ClashDoc doc;
  if (auto s = root ? UnmarshalYAML(root, doc) : UnmarshalYAML(text, doc); !s) {
    std::string_view message = s.error().message();
    if (message.starts_with("yaml: ")) message.remove_prefix(6);
    result.error = common::Error(common::sprintf(T("Clash 配置格式有误：%s"), message));
    return result;
  }

  std::vector<CMap> mappings;
  // The nodes of doc.proxies come first, whatever the order of the two keys in the text.
  for (const yaml::Node* list : {doc.proxies, doc.old}) {
    if (!list) continue;
    for (const yaml::Node* entry : list->items()) {
      const CMap proxy = CMap::of(entry);
      if (!proxy.isMapping()) {
        result.skipped.push_back(yaml::goText(*entry) + "：" + T("不是节点"));
        continue;
      }
      auto node = clashProxy(proxy);
      if (!node) {
        result.skipped.push_back(proxy.s("name") + "：" + node.error().message());
        continue;
      }
      result.nodes.push_back(std::move(*node));
      // Pushed only together with its node: clashVia pairs the two lists by index.
      mappings.push_back(proxy);
    }
  }

  auto notes = clashVia(result.nodes, mappings, doc.groups);
  result.skipped.insert(result.skipped.end(), std::make_move_iterator(notes.begin()),
                        std::make_move_iterator(notes.end()));

  // Skipped entries are no error as long as one node is usable.
  if (!result.nodes.empty()) return result;
  if (!result.skipped.empty()) {
    result.error = common::Error(T("没有找到可用的节点。") + result.skipped.front());
  } else if (doc.providers && !doc.providers->entries().empty()) {
    result.error = common::Error(T("这份 Clash 配置的节点都在 proxy-providers 里，请用订阅地址导入"),
                                 std::string(kProvidersOnlyError));
  } else {
    result.error = common::Error(T("Clash 配置里没有节点"));
  }
  return result;
}

}  // namespace corvane::clash

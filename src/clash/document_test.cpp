#include "clash/document.h"

#include <gtest/gtest.h>

#include <string>

#include "clash/proxy.h"
#include "common/yaml.h"
#include "link/node.h"

namespace corvane::clash {
namespace {

using common::json;

std::string proxy(const std::string& name, const std::string& dialer = "") {
  std::string p = "  - {name: " + name + ", type: trojan, server: " + name + ".example, port: 443, password: p";
  if (!dialer.empty()) p += ", dialer-proxy: " + dialer;
  return p + "}\n";
}

const link::Node* find(const ClashResult& r, std::string_view name) {
  for (const auto& n : r.nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

// The servers of the outbound's levels, outermost (the node) first.
std::vector<std::string> chain(const link::Node* n) {
  std::vector<std::string> out;
  if (!n) return out;
  const common::SharedJson tree = n->outbound.tree();
  for (const json* o = tree.get(); o; o = link::Via(*o)) out.push_back((*o)["server"].get<std::string>());
  return out;
}

using Chain = std::vector<std::string>;

// Levels of select groups g<level>_<j>, each listing every group of the next
// level; the last level lists only DIRECT.
std::string nestedSelectGroups(int levels, int width) {
  std::string text;
  for (int level = 0; level < levels; ++level) {
    std::string members = "[";
    for (int j = 0; j < width; ++j) {
      if (j) members += ", ";
      members += level + 1 < levels ? "g" + std::to_string(level + 1) + "_" + std::to_string(j) : "DIRECT";
    }
    members += "]";
    for (int j = 0; j < width; ++j) {
      text += "  - {name: g" + std::to_string(level) + "_" + std::to_string(j) + ", type: select, proxies: " + members +
              "}\n";
    }
  }
  return text;
}

// Reads the document and converts each of its proxies, keeping the mappings
// beside the nodes as the chain resolution expects them.
void readProxies(const std::string& text, ClashDoc& doc, std::vector<link::Node>& nodes, std::vector<CMap>& mappings) {
  ASSERT_TRUE(UnmarshalYAML(text, doc));
  for (const auto* entry : doc.proxies->items()) {
    auto node = clashProxy(CMap::of(entry));
    ASSERT_TRUE(node);
    nodes.push_back(*node);
    mappings.push_back(CMap::of(entry));
  }
}

TEST(ClashViaTest, DialerOrderFollowsTheList) {
  auto abc = parseClash("proxies:\n" + proxy("A") + proxy("B", "A") + proxy("C", "B"));
  ASSERT_FALSE(abc.error);
  EXPECT_EQ(chain(find(abc, "C")), (Chain{"C.example", "B.example", "A.example"}));
  EXPECT_TRUE(abc.skipped.empty());

  auto cba = parseClash("proxies:\n" + proxy("C", "B") + proxy("B", "A") + proxy("A"));
  ASSERT_FALSE(cba.error);
  EXPECT_EQ(chain(find(cba, "C")), (Chain{"C.example", "B.example"}));
  EXPECT_EQ(chain(find(cba, "B")), (Chain{"B.example", "A.example"}));
}

TEST(ClashViaTest, LevelLimits) {
  auto r = parseClash("proxies:\n" + proxy("A") + proxy("B", "A") + proxy("C", "B") + proxy("D", "C") +
                      proxy("E", "D") + proxy("F", "C"));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(chain(find(r, "D")).size(), 4u);
  EXPECT_EQ(chain(find(r, "E")), Chain{"E.example"});
  EXPECT_EQ(chain(find(r, "F")), (Chain{"F.example", "C.example", "B.example", "A.example"}));
  EXPECT_EQ(r.skipped, std::vector<std::string>{"E：中转层数太多，改为直接连接"});
}

TEST(ClashViaTest, GroupsAndNotFound) {
  const std::string groups =
      "proxy-groups:\n"
      "  - {name: sel, type: select, proxies: [DIRECT, A, B]}\n"
      "  - {name: outer, type: Select, proxies: [nothing, sel]}\n"
      "  - {name: rel, type: relay, proxies: [A, B]}\n"
      "  - {name: B, type: select, proxies: [A]}\n";
  auto r = parseClash("proxies:\n" + proxy("A", "sel") + proxy("B", "outer") + proxy("C", "C") + proxy("D", "nobody") +
                      proxy("E", "rel") + proxy("F", " B ") + groups);
  ASSERT_FALSE(r.error);
  // A is the first member that resolves, and A is the proxy itself.
  EXPECT_EQ(chain(find(r, "A")), Chain{"A.example"});
  EXPECT_EQ(chain(find(r, "B")), (Chain{"B.example", "A.example"}));
  // A node of the name wins over a group of the name.
  EXPECT_EQ(chain(find(r, "F")), (Chain{"F.example", "B.example", "A.example"}));
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           "A：找不到中转节点 sel，改为直接连接",
                           "C：找不到中转节点 C，改为直接连接",
                           "D：找不到中转节点 nobody，改为直接连接",
                           "E：找不到中转节点 rel，改为直接连接",
                       }));
  // The relay group made a node, after the proxies.
  ASSERT_EQ(r.nodes.back().name, "rel");
}

TEST(ClashViaTest, GroupDepthLimit) {
  // A chain of select groups g0 -> g1 -> ... -> gN -> A.
  auto doc = [](int levels) {
    std::string text = "proxies:\n" + proxy("A") + proxy("X", "g0") + "proxy-groups:\n";
    for (int i = 0; i < levels; ++i) {
      const std::string next = i + 1 < levels ? "g" + std::to_string(i + 1) : "A";
      text += "  - {name: g" + std::to_string(i) + ", type: select, proxies: [" + next + "]}\n";
    }
    return text;
  };
  auto nine = parseClash(doc(9));
  EXPECT_EQ(chain(find(nine, "X")), (Chain{"X.example", "A.example"}));
  auto ten = parseClash(doc(10));
  EXPECT_EQ(chain(find(ten, "X")), Chain{"X.example"});
  EXPECT_EQ(ten.skipped, std::vector<std::string>{"X：找不到中转节点 g0，改为直接连接"});
}

TEST(ClashViaTest, RelayGroupSizes) {
  const std::string proxies =
      "proxies:\n" + proxy("A", "B") + proxy("B") + proxy("C") + proxy("D") + proxy("E") + proxy("F");
  auto r = parseClash(proxies +
                      "proxy-groups:\n"
                      "  - {name: one, type: relay, proxies: [A, missing]}\n"
                      "  - {name: two, type: relay, proxies: [A, DIRECT, B]}\n"
                      "  - {name: five, type: relay, proxies: [A, B, C, D, E]}\n"
                      "  - {name: six, type: relay, proxies: [A, B, C, D, E, F]}\n"
                      "  - {name: uses-later, type: relay, proxies: [C, later]}\n"
                      "  - {name: uses-earlier, type: relay, proxies: [two, C]}\n"
                      "  - {name: later, type: relay, proxies: [D, E]}\n");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           "one：relay 组需要 2 到 5 个节点",
                           "six：relay 组需要 2 到 5 个节点",
                           "uses-later：relay 组需要 2 到 5 个节点",
                       }));
  // The last member is the outermost hop; A's own chain is dropped.
  EXPECT_EQ(chain(find(r, "two")), (Chain{"B.example", "A.example"}));
  EXPECT_EQ(chain(find(r, "five")), (Chain{"E.example", "D.example", "C.example", "B.example", "A.example"}));
  EXPECT_EQ(find(r, "one"), nullptr);
  EXPECT_EQ(find(r, "six"), nullptr);
  // A member's own chain is dropped, also when the member is a relay node.
  EXPECT_EQ(chain(find(r, "uses-earlier")), (Chain{"C.example", "B.example"}));
  EXPECT_EQ(chain(find(r, "later")), (Chain{"E.example", "D.example"}));
  ASSERT_EQ(r.nodes.size(), 10u);
  EXPECT_EQ(r.nodes[6].name, "two");
  EXPECT_EQ(r.nodes[9].name, "later");
  // The relay node's type is the outermost member's.
  EXPECT_EQ(r.nodes[6].type(), "trojan");
}

TEST(ClashViaTest, ChainsAreIndependentCopies) {
  auto r = parseClash("proxies:\n" + proxy("A") + proxy("B", "A"));
  ASSERT_EQ(r.nodes.size(), 2u);
  const common::SharedJson dialing = r.nodes[1].outbound.tree();
  const json* via = link::Via(*dialing);
  ASSERT_NE(via, nullptr);
  EXPECT_EQ(*via, *r.nodes[0].outbound.tree());
  // Setting the chain left the node dialed through as it was.
  EXPECT_FALSE(r.nodes[0].outbound.member(link::kViaKey));
  json original = json{{"a", json{{"b", 1}}}};
  json copy = cloneOutbound(original);
  copy["a"]["b"] = 2;
  EXPECT_EQ(original["a"]["b"], 1);
}

TEST(ClashViaTest, HostileFanOutStaysCheap) {
  // Ten levels of 50 select groups, each listing all groups of the next
  // level; nothing at the bottom resolves. Without remembering results this
  // is 50^9 lookups.
  constexpr int kLevels = 10, kWidth = 50;
  std::string text = "proxies:\n";
  for (int i = 0; i < 20; ++i) text += proxy("p" + std::to_string(i), "g0_" + std::to_string(i));
  text += "proxy-groups:\n";
  text += nestedSelectGroups(kLevels, kWidth);
  text += "  - {name: r, type: relay, proxies: [g0_0, g0_1, p1, p2]}\n";

  ClashDoc doc;
  std::vector<link::Node> nodes;
  std::vector<CMap> mappings;
  ASSERT_NO_FATAL_FAILURE(readProxies(text, doc, nodes, mappings));
  ViaStats stats;
  auto notes = clashVia(nodes, mappings, doc.groups, &stats);
  EXPECT_EQ(notes.size(), 20u);  // every proxy; the relay keeps its two nodes
  EXPECT_EQ(nodes.back().name, "r");
  // At most every group at every depth lists its members once.
  EXPECT_LT(stats.lookups, std::size_t{kLevels * kWidth * kWidth * 2}) << stats.lookups;
  EXPECT_GT(stats.lookups, std::size_t{kLevels * kWidth * kWidth / 2}) << stats.lookups;
}

TEST(ClashViaTest, RelayNodesInvalidateOnlyWhatListsThem) {
  // Hundreds of relay groups over a wide nested group: each relay node that
  // no group lists leaves the remembered results standing.
  constexpr int kLevels = 10, kWidth = 50, kRelays = 300;
  std::string text = "proxies:\n" + proxy("p1") + proxy("p2") + proxy("x", "sel") + "proxy-groups:\n";
  text += nestedSelectGroups(kLevels, kWidth);
  // sel lists the relay node "first", which exists only once its group is read.
  text += "  - {name: sel, type: select, proxies: [first, p2]}\n";
  text += "  - {name: first, type: relay, proxies: [p2, p1]}\n";
  text += "  - {name: second, type: relay, proxies: [p2, sel]}\n";
  for (int r = 0; r < kRelays; ++r)
    text += "  - {name: r" + std::to_string(r) + ", type: relay, proxies: [g0_0, p1, p2]}\n";

  ClashDoc doc;
  std::vector<link::Node> nodes;
  std::vector<CMap> mappings;
  ASSERT_NO_FATAL_FAILURE(readProxies(text, doc, nodes, mappings));
  ViaStats stats;
  auto notes = clashVia(nodes, mappings, doc.groups, &stats);
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(nodes.size(), std::size_t{3 + 2 + kRelays});
  // Before the relay node existed, sel resolved to p2; afterwards to it.
  EXPECT_EQ(chain(&nodes[2]), (Chain{"x.example", "p2.example"}));
  EXPECT_EQ(nodes[4].name, "second");
  // second = [p2, sel]: sel now gives the relay node first, whose outermost
  // hop is p1 (a stale result would give p2).
  EXPECT_EQ(chain(&nodes[4]), (Chain{"p1.example", "p2.example"}));
  EXPECT_EQ(nodes.back().name, "r" + std::to_string(kRelays - 1));
  EXPECT_LT(stats.lookups, std::size_t{kLevels * kWidth * kWidth * 2}) << stats.lookups;
}

TEST(ClashDocumentTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
    std::string code;
    std::size_t skipped;
  } cases[] = {
      {"proxies: []\nproxy-providers:\n  p: {url: 'https://x.example/p'}\n",
       "这份 Clash 配置的节点都在 proxy-providers 里，请用订阅地址导入", std::string(kProvidersOnlyError), 0},
      {"proxies:\n  - {name: bad, type: nope, server: s, port: 1}\nproxy-providers:\n  p: {url: 'https://x'}\n",
       "没有找到可用的节点。bad：不支持的协议 nope", "", 1},
      {"proxies: []\nproxy-providers: {}\n", "Clash 配置里没有节点", "", 0},
      {"mixed-port: 7890\n", "Clash 配置里没有节点", "", 0},
      {"proxies:\n  - plain text\n  - 12\n", "没有找到可用的节点。plain text：不是节点", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseClash(c.text);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(r.error->code(), c.code);
    EXPECT_EQ(r.skipped.size(), c.skipped);
    EXPECT_TRUE(r.nodes.empty());
  }
}

TEST(ClashDocumentTest, OlderKeyFollowsAndRelayNodesComeLast) {
  auto r = parseClash("Proxy:\n" + proxy("old") + "proxy-groups:\n  - {name: rel, type: relay, proxies: [new, old]}\n" +
                      "proxies:\n" + proxy("new"));
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.nodes.size(), 3u);
  EXPECT_EQ(r.nodes[0].name, "new");
  EXPECT_EQ(r.nodes[1].name, "old");
  EXPECT_EQ(r.nodes[2].name, "rel");
  EXPECT_EQ(chain(&r.nodes[2]), (Chain{"old.example", "new.example"}));
}

}  // namespace
}  // namespace corvane::clash

/*
 * Checks how a node's type is read and how dial-through chains are unrolled. Numbered levels built
 * by two helpers make each hop recognisable by its server and port. The chain tests compare whole
 * levels, so a wrong order, a lost member or a leftover via key fails them.
 */
#include "link/node.h"

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

using common::json;

json level(int i) { return json{{"type", "socks"}, {"server", "s" + std::to_string(i)}, {"server_port", 1000 + i}}; }

// level 0 dials through level 1, which dials through level 2, ...
json chain(int depth) {
  // Built from the deepest level outward: chain(3) starts with s2, wraps it in s1, then in s0.
  json inner = level(depth - 1);
  for (int i = depth - 2; i >= 0; --i) {
    json outer = level(i);
    outer[kViaKey] = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

TEST(NodeTest, TypeOnlyWhenText) {
  Node n{"a", json{{"type", "vless"}}};
  EXPECT_EQ(n.type(), "vless");
  n.outbound = json{{"type", 5}};
  EXPECT_EQ(n.type(), "");
  // A key that only begins with "type" must not count as it.
  n.outbound = json{{"server", "s"}, {"types", "vless"}};
  EXPECT_EQ(n.type(), "");
  n.outbound = json::array({"type", "vless"});
  EXPECT_EQ(n.type(), "");
  n.outbound = nullptr;
  EXPECT_EQ(n.type(), "");
}

TEST(NodeTest, OutboundTreeIsTheCallersOwn) {
  Node n{"a", chain(2)};
  json tree = n.outboundTree();
  EXPECT_EQ(tree, chain(2));
  tree["server"] = "changed";
  // The edit went into the caller's tree alone, so the node still gives the original chain.
  EXPECT_EQ(*n.outbound.tree(), chain(2));
  n.outbound = nullptr;
  EXPECT_EQ(n.outboundTree(), json::object());
}

TEST(NodeTest, Via) {
  EXPECT_EQ(Via(level(0)), nullptr);
  json o = level(0);
  o[kViaKey] = "not a map";
  EXPECT_EQ(Via(o), nullptr);
  o[kViaKey] = level(1);
  ASSERT_NE(Via(o), nullptr);
  EXPECT_EQ((*Via(o))["server"], "s1");
}

TEST(NodeTest, HopsDeepestFirstWithoutVia) {
  const json one = level(0);
  auto hops = Hops(one);
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0], one);

  const json three = chain(3);
  hops = Hops(three);
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0], level(2));
  EXPECT_EQ(hops[1], level(1));
  EXPECT_EQ(hops[2], level(0));
  EXPECT_TRUE(three.contains(kViaKey)) << "input unchanged";
}

TEST(NodeTest, HopsStopAtFiveLevels) {
  // The node and five levels below it: the fifth level is dropped.
  auto hops = Hops(chain(6));
  ASSERT_EQ(hops.size(), 5u);
  // The chain runs from s0 to s5; s5 is cut, which leaves s4 as the deepest hop.
  EXPECT_EQ(hops.front(), level(4));
  EXPECT_EQ(hops.back(), level(0));
  for (const json& h : hops) EXPECT_FALSE(h.contains(kViaKey));
}

TEST(NodeTest, HopsStopAtAViaThatIsNoMap) {
  json o = level(0);
  // The array holds a valid level, yet the chain ends here because only a map is followed.
  o[kViaKey] = json::array({level(1)});
  auto hops = Hops(o);
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0], level(0));
}

}  // namespace
}  // namespace corvane::link

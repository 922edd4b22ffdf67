// Chains as the chain editor saves them.
#include "app/chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ops_testing.h"

namespace corvane::app {
namespace {

using common::json;

// The port is what makes one node's outbound differ from another's.
store::Profile socks(const std::string& name, int port) {
  store::Profile p;
  p.name = name;
  p.type = "socks";
  p.outbound = std::make_shared<const json>(json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", port}});
  return p;
}

class ChainsTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside openApp only leaves openApp itself; this macro makes it end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(openApp());
    app_->setStore(store_);
    manual_ = addGroup("Manual");
    auto added = store_->AddProfiles(manual_, {socks("A", 1), socks("B", 2), socks("C", 3)});
    ASSERT_TRUE(added.ok());
    // The ids keep the order A, B, C, so hops_[1] is B.
    for (std::int64_t id : added.value) hops_.push_back(id);
  }

  json input(std::int64_t id, std::int64_t group, std::vector<std::int64_t> chain, std::string name = "Path") {
    return {{"id", id}, {"groupId", group}, {"name", name}, {"chain", chain}};
  }
  // The argument list of a call with this one record.
  static json arg(json record) { return json::array({std::move(record)}); }
  // Gives the id from the reply, or 0 if the reply has none.
  std::int64_t save(const json& in) { return ok("SaveChain", arg(in)).value("id", std::int64_t{0}); }

  std::int64_t manual_ = 0;
  std::vector<std::int64_t> hops_;
};

// Sends each faulty list to both operations that take one and expects the same message, then goes
// through the refusals that only saving has.
TEST_F(ChainsTest, HopsAreCheckedInOrder) {
  const std::int64_t a = hops_[0], b = hops_[1];
  const std::int64_t chain = save(input(0, manual_, {a, b}));
  struct Row {
    std::vector<std::int64_t> hops;
    std::string error;
  };
  // Rows one and two have 1 and 9 hops, just outside the limits; the 9 also repeat, but length is
  // tested first. Row three has two faults, and the missing hop 2 is reported before the chain at
  // hop 3.
  const std::vector<Row> rows = {
      {{a}, "链式代理需要 2 到 8 个节点"},
      {{a, b, a, b, a, b, a, b, a}, "链式代理需要 2 到 8 个节点"},
      {{a, 9999, chain}, "第 2 跳的节点已不存在，请替换"},
      {{a, chain}, "第 2 跳不能是另一个链式代理"},
      {{a, b, a}, "“A”在链路里出现了两次"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refused("SaveChain", arg(input(0, manual_, row.hops))), row.error) << json(row.hops);
    EXPECT_EQ(refused("TestChain", {row.hops}), row.error) << json(row.hops);
  }
  EXPECT_EQ(refused("SaveChain", arg(input(0, 9999, {a, b}))), "分组不存在");
  EXPECT_EQ(refused("SaveChain", arg(input(0, addGroup("Sub", "https://sub.example/s"), {a, b}))),
            "链式代理只能保存在手动分组里");
  // hops_[2] is a stored socks node: an id of the wrong kind is refused like an unknown one.
  EXPECT_EQ(refused("SaveChain", arg(input(hops_[2], manual_, {a, b}))), "节点不存在") << "not a chain";
  // Three socks nodes and the chain saved at the top: no refused save left a node in this group.
  EXPECT_EQ(store_->Profiles(manual_).size(), 4u);
}

TEST_F(ChainsTest, ANewGroupIsAskedForWithMinusOne) {
  // The name is only spaces, so trimming empties it and the default name is used.
  json view = ok("SaveChain", arg(input(0, -1, {hops_[0], hops_[1]}, "  ")));
  const std::int64_t g = groupNamed("链式代理");
  ASSERT_NE(g, 0);
  EXPECT_EQ(view["groupId"], g);
  EXPECT_EQ(view["name"], "链式代理");
  EXPECT_EQ(view["type"], "chain");
  ASSERT_EQ(view["members"].size(), 2u);
  EXPECT_EQ(view["members"][1]["name"], "B");
  // The group is made before the chain is saved, hence state before profiles.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"state", "profiles"}));

  ok("SaveChain", arg(input(0, -1, {hops_[0], hops_[1]}, "Other")));
  std::vector<std::string> groups;
  for (const auto& group : store_->Groups()) groups.push_back(group.name);
  // Each -1 makes a group, named for chains whatever the chain's name.
  EXPECT_EQ(groups, (std::vector<std::string>{"Manual", "链式代理", "链式代理"}));
}

// Seeds results and traffic in the store, then saves twice under the same id: first with a new
// name only, then with C in place of B.
TEST_F(ChainsTest, SameHopsKeepResultsAndOtherHopsOnlyTraffic) {
  const std::int64_t id = save(input(0, manual_, {hops_[0], hops_[1]}));
  store_->SetLatency(id, 120, "", 5, "url");
  store_->SetSpeed(id, 1000, "", 5);
  store_->SetCountry(id, "SG", "2.2.2.2", "exit", 5);
  store_->AddTraffic(id, 7, 8);

  // The record carries latency 0 and no exit, so the seeded 120 and SG can only come from the
  // stored chain.
  save(input(id, manual_, {hops_[0], hops_[1]}, "Renamed"));
  auto p = store_->Profile(id);
  EXPECT_EQ(p->name, "Renamed");
  EXPECT_EQ(p->latency, 120);
  EXPECT_EQ(p->speed, 1000);
  EXPECT_EQ(p->country, "SG");
  EXPECT_EQ(p->upload, 7);

  // A to C is another path: latency, speed and country fall back to their defaults, while the
  // traffic of 7 and 8 is carried over.
  save(input(id, manual_, {hops_[0], hops_[2]}));
  p = store_->Profile(id);
  EXPECT_EQ(p->latency, 0);
  EXPECT_EQ(p->speed, 0);
  EXPECT_EQ(p->country, "");
  EXPECT_EQ(p->download, 8);
}

// The hops stay the same, so old results are copied first and the editor's values must win over
// them.
TEST_F(ChainsTest, AnEditorMeasurementIsStoredWithTheChain) {
  const std::int64_t id = save(input(0, manual_, {hops_[0], hops_[1]}));
  store_->SetLatency(id, 300, "old", 5, "tcp");
  clock_.advance(std::chrono::hours(1));
  json in = input(id, manual_, {hops_[0], hops_[1]});
  in["latency"] = 88;
  in["exit"] = {{"ip", "3.3.3.3"}, {"country", "DE"}};
  save(in);
  auto p = store_->Profile(id);
  const std::int64_t now = common::unixSeconds(clock_.now());
  EXPECT_EQ(p->latency, 88);
  EXPECT_EQ(p->latencyError, "");
  // The editor sends no kind, so the one stored with the old result remains.
  EXPECT_EQ(p->latencyKind, "tcp");
  // Both times come from the test clock, not from the seeded 5.
  EXPECT_EQ(p->testedAt, now);
  EXPECT_EQ(p->country, "DE");
  EXPECT_EQ(p->countryIp, "3.3.3.3");
  EXPECT_EQ(p->countrySource, "exit");
  EXPECT_EQ(p->countryAt, now);
}

TEST_F(ChainsTest, MovingAChainTellsBothGroups) {
  const std::int64_t id = save(input(0, manual_, {hops_[0], hops_[1]}));
  const std::int64_t other = addGroup("Other");
  events_->clear();
  save(input(id, other, {hops_[0], hops_[1]}));
  EXPECT_EQ(store_->Profile(id)->groupId, other);
  const auto payloads = events_->payloads("profiles");
  // The new group is told from the body of SaveChain, the old one by the guard that runs as it
  // returns.
  EXPECT_EQ(payloads, (std::vector<std::string>{std::to_string(other), std::to_string(manual_)}));

  // A failed move back still tells the group the chain was in.
  events_->clear();
  EXPECT_EQ(refused("SaveChain", arg(input(id, addGroup("Sub", "https://s.example/x"), {hops_[0], hops_[1]}))),
            "链式代理只能保存在手动分组里");
  EXPECT_TRUE(events_->payloads("profiles").empty()) << "refused before the stored chain was read";
}

TEST_F(ChainsTest, ChainsUsingListsChainsOutsideTheIds) {
  const std::int64_t first = save(input(0, manual_, {hops_[0], hops_[1]}, "First"));
  save(input(0, manual_, {hops_[1], hops_[2]}, "Second"));
  // B is the last hop of First and the first hop of Second, so both are listed.
  EXPECT_EQ(ok("ChainsUsing", {{hops_[1]}}), json({"First", "Second"}));
  // First uses A but is itself among the ids and is left out; Second runs through B and C and
  // matches neither id.
  EXPECT_EQ(ok("ChainsUsing", {{first, hops_[0]}}), json::array());
}

}  // namespace
}  // namespace corvane::app

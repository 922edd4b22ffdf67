// The node library's operations as the page calls them: by name through the
// registry, with JSON arguments, watching the events a recording sink gets.
#include "app/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ops_testing.h"
#include "common/format.h"
#include "common/text.h"
#include "store/store.h"

namespace corvane::app {
namespace {

using common::json;

// Only the port varies, so two nodes built with the same port have equal outbounds. The duplicates
// test relies on this with "A" and "A again", both on port 1001.
json socks(int port) { return {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", port}, {"version", "5"}}; }

store::Profile node(const std::string& name, json outbound) {
  store::Profile p;
  p.name = name;
  // The type is read before the next line moves outbound away; an outbound without one gives "".
  p.type = outbound.value("type", "");
  p.outbound = std::make_shared<const json>(std::move(outbound));
  return p;
}

// Each test starts with one group, "Manual", holding A, B and C on ports 1001 to 1003. ids_ keeps
// that order, so ids_[0] is A.
class GroupsTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside openApp returns from openApp alone; the macro ends SetUp too, before
    // store_ is used.
    ASSERT_NO_FATAL_FAILURE(openApp());
    auto g = store_->AddGroup(store::Group{.name = "Manual"});
    ASSERT_TRUE(g.ok());
    group_ = g.value.id;
    auto added = store_->AddProfiles(group_, {node("A", socks(1001)), node("B", socks(1002)), node("C", socks(1003))});
    ASSERT_TRUE(added.ok());
    for (std::int64_t id : added.value) ids_.push_back(id);
    app_->setStore(store_);
  }

  // The ids as the store lists them, so one comparison checks both which nodes are left and their
  // order.
  std::vector<std::int64_t> order(std::int64_t group) {
    std::vector<std::int64_t> out;
    for (const auto& p : store_->Profiles(group)) out.push_back(p.id);
    return out;
  }

  std::int64_t group_ = 0;
  std::vector<std::int64_t> ids_;
};

// Every operation by name: its refusal or result, and the events the page
// reloads from, in order.
TEST_F(GroupsTest, OperationsAsThePageCallsThem) {
  const std::int64_t a = ids_[0], b = ids_[1], c = ids_[2];
  struct Row {
    std::string op;
    json args;
    std::string error;  // "" for success
    std::vector<std::string> events;
  };
  // The rows run in sequence on one store, so each starts from what the earlier ones left. Sorting
  // by name descending gives C, B, A; reordering with only B listed moves it to the front and
  // keeps the rest as they were: B, C, A. The unknown id 999 beside A does not make DeleteProfiles
  // fail. DeleteGroup comes last because the other rows need the group.
  const std::vector<Row> rows = {
      {"AddGroup", {"   "}, "请输入分组名称", {}},
      {"EditGroup", {{{"id", 999}, {"name", "x"}}}, "分组不存在", {}},
      {"EditGroup",
       {{{"id", group_}, {"name", "x"}, {"url", "file:///etc/passwd"}}},
       "订阅地址必须以 http:// 或 https:// 开头",
       {}},
      {"EditGroup",
       {{{"id", group_}, {"name", " Renamed "}, {"url", " https://sub.example/list "}, {"userAgent", " ua/1 "}}},
       "",
       {"state"}},
      {"SetCurrentGroup", {group_}, "", {"state"}},
      {"SortGroup", {group_, "name", "desc"}, "", {"state", "profiles"}},
      {"ReorderProfiles", {group_, {b}}, "", {"state", "profiles"}},
      {"DeleteProfiles", {{a, 999}}, "", {"profiles", "state"}},
      {"SaveProfile",
       {{{"groupId", group_}, {"name", "x"}, {"outbound", {{"server", "h"}}}}},
       "出站配置缺少 type 字段",
       {}},
      {"SaveProfile", {{{"groupId", 999}, {"outbound", socks(1)}}}, "分组不存在", {}},
      {"DeleteGroup", {group_}, "", {"state"}},
  };
  for (const auto& row : rows) {
    events_->clear();
    Reply r = call(row.op, row.args);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.op << " " << row.args.dump() << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << row.op << " " << row.args.dump();
      EXPECT_EQ(r.error().message(), row.error) << row.op;
    }
    // Checked for refusals too: their rows list no events, so a refused operation must leave the
    // page untold.
    EXPECT_EQ(eventNames(), row.events) << row.op << " " << row.args.dump();

    // The successful row sends all three fields with blanks around them; they must be stored
    // trimmed.
    if (row.op == "EditGroup" && row.error.empty()) {
      auto g = store_->Group(group_);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->name, "Renamed");
      EXPECT_EQ(g->url, "https://sub.example/list");
      EXPECT_EQ(g->userAgent, "ua/1");
    }
    // Checked inside the loop because the next row deletes A.
    if (row.op == "ReorderProfiles") {
      EXPECT_EQ(order(group_), (std::vector<std::int64_t>{b, c, a}));
    }
  }
  // No row deleted B by itself, so its absence shows that deleting the group takes its nodes
  // along.
  EXPECT_FALSE(store_->Group(group_));
  EXPECT_FALSE(store_->Profile(b));
}

TEST_F(GroupsTest, AddGroupTrimsTheNameAndMakesItCurrent) {
  json g = ok("AddGroup", {"  Work  "});
  EXPECT_EQ(g["name"], "Work");
  EXPECT_EQ(g.value("url", ""), "");
  EXPECT_EQ(store_->CurrentGroupID(), g["id"].get<std::int64_t>());
  // A single "state" covers both the new group and the switch to it.
  EXPECT_EQ(eventNames(), std::vector<std::string>{"state"});
}

// Saving keeps what was measured; the country only while the outbound (by
// its canonical encoding, whatever the key order) names the same server.
TEST_F(GroupsTest, SaveProfileCarriesResultsAndTheCountryOnlyForTheSameOutbound) {
  struct Case {
    const char* name;
    json outbound;
    bool keepsCountry;
  };
  const std::vector<Case> cases = {
      {"same outbound, other key order",
       json::parse(R"({"version":"5","server_port":1001,"type":"socks","server":"127.0.0.1","tag":"old"})"), true},
      {"other server", socks(2002), false},
  };
  // Both cases save over node A, the second on top of what the first saved, so the results and the
  // country are set afresh each round.
  for (const auto& c : cases) {
    const std::int64_t id = ids_[0];
    store_->SetLatency(id, 120, "", 1000, "url");
    store_->SetSpeed(id, 5000, "", 1001);
    store_->AddTraffic(id, 10, 20);
    // The traffic totals are read back instead of expected as 10 and 20, because both rounds add
    // to the same node.
    const auto before = *store_->Profile(id);
    store_->SetCountry(id, "JP", "1.2.3.4", "exit", 1002);
    events_->clear();

    // The record contradicts the stored node on purpose: a blank name, the type "chain" with
    // members, and latency 0. The name and type must come from the outbound, giving "socks" for
    // both, and the results from the store.
    json saved = ok("SaveProfile", {{{"id", id},
                                     {"groupId", group_},
                                     {"name", "  "},
                                     {"type", "chain"},
                                     {"chain", {ids_[1], ids_[2]}},
                                     {"latency", 0},
                                     {"outbound", c.outbound}}});
    auto p = store_->Profile(id);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->name, "socks") << c.name;
    EXPECT_EQ(p->type, "socks") << c.name;
    EXPECT_TRUE(p->chain.empty()) << c.name;
    // Matters in the first case, whose outbound carries a "tag": it is dropped, and it does not
    // count as a change of server.
    EXPECT_FALSE(p->outbound.tree()->contains("tag")) << c.name;
    EXPECT_EQ(p->latency, 120) << c.name;
    EXPECT_EQ(p->latencyKind, "url") << c.name;
    EXPECT_EQ(p->testedAt, 1000) << c.name;
    EXPECT_EQ(p->speed, 5000) << c.name;
    EXPECT_EQ(p->speedAt, 1001) << c.name;
    EXPECT_EQ(p->upload, before.upload) << c.name;
    EXPECT_EQ(p->download, before.download) << c.name;
    EXPECT_EQ(p->country, c.keepsCountry ? "JP" : "") << c.name;
    EXPECT_EQ(p->countryAt, c.keepsCountry ? 1002 : 0) << c.name;
    // The reply must carry the kept 120 as well, not the 0 that was sent.
    EXPECT_EQ(saved["latency"], 120) << c.name;
    EXPECT_EQ(events_->payloads("profiles"), std::vector<std::string>{std::to_string(group_)}) << c.name;
  }
}

TEST_F(GroupsTest, SaveProfileAddsANewNodeNamedByItsType) {
  // Without an id the record is added as a new node instead of replacing one.
  json saved = ok("SaveProfile", {{{"groupId", group_}, {"outbound", socks(3003)}}});
  EXPECT_GT(saved["id"].get<std::int64_t>(), ids_.back());
  EXPECT_EQ(saved["name"], "socks");
  EXPECT_EQ(order(group_).size(), 4u);
}

TEST_F(GroupsTest, DeleteUnavailableTakesOnlyFailedNodesAndAlwaysSendsState) {
  // No node has been tested yet, and untested does not count as failed: nothing is deleted, and
  // "profiles" is not sent.
  EXPECT_EQ(ok("DeleteUnavailable", {group_}), 0);
  EXPECT_EQ(eventNames(), std::vector<std::string>{"state"});

  // A latency of -1 marks a failed test. A and C fail while B answers in 80, so two nodes go and B
  // stays.
  store_->SetLatency(ids_[0], -1, "refused", 1, "tcp");
  store_->SetLatency(ids_[2], -1, "refused", 1, "tcp");
  store_->SetLatency(ids_[1], 80, "", 1, "tcp");
  events_->clear();
  EXPECT_EQ(ok("DeleteUnavailable", {group_}), 2);
  EXPECT_EQ(order(group_), std::vector<std::int64_t>{ids_[1]});
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"profiles", "state"}));
}

TEST_F(GroupsTest, DuplicatesAreFoundAndDeletedWithEventsForEveryGroup) {
  // The copy of A sits in another group under another name, so it is found only if all groups are
  // searched and the outbound decides.
  auto other = store_->AddGroup(store::Group{.name = "Other"});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(store_->AddProfiles(other.value.id, {node("A again", socks(1001))}).ok());
  events_->clear();

  json sets = ok("FindDuplicates", json::array());
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["keep"]["id"], ids_[0]);
  EXPECT_EQ(sets[0]["drop"].size(), 1u);
  // Finding only reads, so the page is told nothing.
  EXPECT_TRUE(events_->events().empty());

  EXPECT_EQ(ok("DeleteDuplicates", json::array()), 1);
  // "profiles" is expected for each group in the store's order, even for "Manual", which keeps all
  // its nodes.
  std::vector<std::string> want;
  for (const auto& g : store_->Groups()) want.push_back(std::to_string(g.id));
  EXPECT_EQ(events_->payloads("profiles"), want);
  EXPECT_EQ(eventNames().back(), "state");

  events_->clear();
  // With nothing left to delete there is no event at all, unlike DeleteUnavailable, which sends
  // "state" even for 0.
  EXPECT_EQ(ok("DeleteDuplicates", json::array()), 0);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(GroupsTest, ExportLinksSkipsChainsAndFailsOnlyWithoutAnyLink) {
  // Saved through the store directly, since the SaveProfile operation would turn the chain into a
  // plain node.
  auto chain = store_->SaveProfile(store::Profile{.groupId = group_,
                                                  .name = "Chain",
                                                  .type = "chain",
                                                  .outbound = std::make_shared<const json>(json::object()),
                                                  .chain = {ids_[0], ids_[1]}});
  ASSERT_TRUE(chain.ok());
  auto odd = store_->AddProfiles(group_, {node("Odd", {{"type", "direct"}})});
  ASSERT_TRUE(odd.ok());
  const std::int64_t chainId = chain.value.id, oddId = odd.value[0];

  // Chains alone are no failure: the result is an empty text.
  EXPECT_EQ(ok("ExportLinks", {{chainId}}), "");

  // Of five ids two give a line: the "direct" node, the chain and the unknown 999 are passed over.
  // B comes before A because the links follow the order asked for, not the group's.
  json links = ok("ExportLinks", {{oddId, ids_[1], chainId, 999, ids_[0]}});
  const std::string text = links.get<std::string>();
  const auto lines = common::split(text, "\n");
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_NE(lines[0].find("B"), std::string::npos) << text;
  EXPECT_NE(lines[1].find("A"), std::string::npos) << text;

  Reply r = call("ExportLinks", {{oddId}});
  ASSERT_FALSE(r);
  // Searching backwards from position 0 tests for a prefix: the message must begin with the name
  // of the node that gave no link.
  EXPECT_EQ(r.error().message().rfind("Odd: ", 0), 0u) << r.error().message();
}

TEST_F(GroupsTest, ClearResultsTellsThePageOnlyWhenSomethingChanged) {
  EXPECT_EQ(ok("ClearResults", {{ids_[0]}, true, true}), 0);
  EXPECT_TRUE(events_->events().empty());

  store_->SetLatency(ids_[0], 50, "", 1, "url");
  store_->SetSpeed(ids_[1], 900, "", 1);
  // Only latency is cleared. A has one and changes; B has only a speed and does not, so the count
  // is 1.
  EXPECT_EQ(ok("ClearResults", {{ids_[0], ids_[1]}, true, false}), 1);
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"profiles", "results-cleared"}));
  // The event names both ids asked for, although only A changed.
  EXPECT_EQ(
      events_->payloads("results-cleared"),
      std::vector<std::string>{common::sprintf(R"({"ids":[%d,%d],"latency":true,"speed":false})", ids_[0], ids_[1])});
  EXPECT_EQ(store_->Profile(ids_[0])->latency, 0);
  EXPECT_EQ(store_->Profile(ids_[1])->speed, 900);
}

}  // namespace
}  // namespace corvane::app

// Policy groups without a core: the editor's checks and tidying, the member
// rule over a mixed library, the listing, deleting and what a connect gets.
#include "app/policies.h"

#include <gtest/gtest.h>

#include "app/ops_testing.h"
#include "common/files.h"
#include "geo/places.h"
#include "store/store.h"

namespace corvane::app {
namespace {

// A SOCKS5 node; no test here connects to it.
store::Profile socksNode(const std::string& name) {
  // The outbound JSON sits behind a shared pointer to const, so copies of the returned profile
  // refer to the same object and none can change it for another.
  store::Profile p;
  p.name = name;
  p.type = "socks";
  p.outbound = std::make_shared<const common::json>(
      common::json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"version", "5"}});
  return p;
}

class PolicyTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(geo::LoadPlaces(geo::EmbeddedPlaces()));
    // A failed ASSERT inside openApp() leaves just that function. The wrapper makes SetUp stop as
    // well, before app_ and store_ are used below.
    ASSERT_NO_FATAL_FAILURE(openApp());
    policies_ = app_->find<PolicyGroups>();
    ASSERT_NE(policies_, nullptr);
    groupId_ = store_->Groups().front().id;
    // The app gets the same store the tests write to, so an operation run through call() and a
    // direct store_ call work on the same data.
    app_->setStore(store_);
  }

  // Adds one node to the given group, or to the fixture's first group when group is 0, and returns
  // its new id. EXPECT does not stop the test, but at(0) throws when the store returned no id, so
  // a failed add cannot go on with an invented one.
  std::int64_t add(store::Profile p, std::int64_t group = 0) {
    auto added = store_->AddProfiles(group != 0 ? group : groupId_, {std::move(p)});
    EXPECT_TRUE(added.ok());
    return added.value.at(0);
  }
  // Country and source go in as a pair, since member selection by country looks at where the
  // country came from. Left empty, the node has just its name to be judged by.
  std::int64_t addNode(const std::string& name, std::string country = "", std::string source = "") {
    store::Profile p = socksNode(name);
    p.country = std::move(country);
    p.countrySource = std::move(source);
    return add(std::move(p));
  }
  // Hops are node ids, first to last. The store accepts ids no node has, which is how a test makes
  // a broken chain.
  std::int64_t addChain(const std::string& name, std::vector<std::int64_t> hops) {
    store::Profile p;
    p.name = name;
    p.type = "chain";
    p.chain = std::move(hops);
    return add(std::move(p));
  }
  // Goes straight to the store and not through the SavePolicy operation, so the operation's reply
  // plays no part in tests that just need a group to exist.
  std::int64_t savePolicy(store::Policy p) {
    auto saved = store_->SavePolicy(p);
    EXPECT_TRUE(saved.ok());
    return saved.value.id;
  }
  // The empty Status returned from the inner function means success, so the change made by fn is
  // kept. The ASSERT leaves just this helper: the calling test carries on after a failed update.
  void setSettings(const std::function<void(store::Settings&)>& fn) {
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      fn(s);
      return {};
    }));
  }

  // Keeps the order policyMembers gives, so comparing the result checks the order of the members
  // as well as their choice.
  std::vector<std::string> memberNames(const store::Policy& p) {
    std::vector<std::string> out;
    for (const auto& m : policyMembers(*store_, p)) out.push_back(m.name);
    return out;
  }

  // Runs an operation by name, as the page would, with its arguments as the text of a JSON array:
  // "[5]" passes one number and "[]" nothing.
  Reply call(std::string_view op, const std::string& args) { return app_->ops().callText(op, args); }

  bool logged(std::string_view text) { return testing::logged(*app_, text); }

  PolicyGroups* policies_ = nullptr;
  std::int64_t groupId_ = 0;
};

TEST_F(PolicyTest, SaveChecksTheNameThenTheMemberRule) {
  struct Case {
    std::string record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name":"  \u3000 ","match":"nonsense"})", "请填写名称"},
      {R"({"name":"a","match":"manual","members":[]})", "请至少选择一个节点"},
      {R"({"name":"a","match":"country","country":""})", "请选择地区"},
      {R"({"name":"a","match":"keyword","keyword":" , ，|"})", "请填写关键词"},
      {R"({"name":"a","match":"regex","keyword":"hk"})", "未知的筛选方式"},
      {R"({"name":"a"})", "未知的筛选方式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = call("SavePolicy", "[" + c.record + "]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A refused save must leave nothing in the store, not even a half-tidied group.
  EXPECT_TRUE(store_->Policies().empty());
}

TEST_F(PolicyTest, SaveTidiesTheRecordAndIgnoresTheViewsKeys) {
  struct Case {
    std::string fields;  // added to a valid keyword group
    std::function<void(const store::Policy&)> check;
  };
  // Numbers out of range are moved to the nearest limit: interval 5000 becomes 1440, speedTop 50
  // becomes 20 and -4 becomes 0. Of the times "9:05", "09:05" and "25:00" one is left, because the
  // first two are the same time once padded and the third does not exist. A daily schedule left
  // without a valid time gets 21:00, and an unknown schedule is cleared together with its times.
  const std::vector<Case> cases = {
      {R"("mode":"fallback")", [](const store::Policy& p) { EXPECT_EQ(p.mode, "fallback"); }},
      {R"("mode":"")", [](const store::Policy& p) { EXPECT_EQ(p.mode, "auto"); }},
      {R"("mode":"fastest")", [](const store::Policy& p) { EXPECT_EQ(p.mode, "auto"); }},
      {R"("interval":5000,"speedTop":50)",
       [](const store::Policy& p) {
         EXPECT_EQ(p.interval, 1440);
         EXPECT_EQ(p.speedTop, 20);
       }},
      {R"("speedTop":-4)", [](const store::Policy& p) { EXPECT_EQ(p.speedTop, 0); }},
      {R"("schedule":"daily","times":["9:05","09:05","25:00"])",
       [](const store::Policy& p) { EXPECT_EQ(p.times, std::vector<std::string>{"09:05"}); }},
      {R"("schedule":"daily","times":["later"])",
       [](const store::Policy& p) { EXPECT_EQ(p.times, std::vector<std::string>{"21:00"}); }},
      {R"("schedule":"weekly","times":["10:00"])",
       [](const store::Policy& p) {
         EXPECT_EQ(p.schedule, "");
         EXPECT_TRUE(p.times.empty());
       }},
      // A view sent back as it came: its own keys are not the record's.
      {R"("nodes":[{"id":1}],"now":7,"rules":3,"mode":"select")",
       [](const store::Policy& p) { EXPECT_EQ(p.mode, "select"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The case's fields are spliced in before the closing brace, so each must be a list of JSON
    // members without a trailing comma. The spaces around "Asia" are there to be trimmed.
    auto r = call("SavePolicy", R"([{"name":"  Asia ","match":"keyword","keyword":"hk",)" + c.fields + "}]");
    ASSERT_TRUE(r) << r.error().message();
    auto back = common::parseJson(*r);
    ASSERT_TRUE(back);
    // No id was sent, so a nonzero one in the reply shows that a new group was made. The reply is
    // the plain record, without the view's "nodes".
    const std::int64_t id = (*back)["id"].get<std::int64_t>();
    EXPECT_NE(id, 0);
    EXPECT_FALSE(back->contains("nodes"));
    auto stored = store_->Policy(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Asia");
    // Checked on the record read back from the store, so a value tidied just in the reply would
    // not pass.
    c.check(*stored);
  }
  // Saving with the id replaces; an id no group has is refused.
  auto first = store_->Policies().front();
  auto r = call("SavePolicy",
                R"([{"id":)" + std::to_string(first.id) + R"(,"name":"Renamed","match":"keyword","keyword":"jp"}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(store_->Policy(first.id)->name, "Renamed");
  // A nonzero id that matches no group is an error. It is not taken as a wish to create one,
  // unlike a record without an id.
  r = call("SavePolicy", R"([{"id":987654,"name":"x","match":"keyword","keyword":"jp"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "分组代理不存在");
}

TEST_F(PolicyTest, MembersByHandCountryAndKeyword) {
  // The chosen source decides whether a node's stored country is believed, so it must be set
  // before any members are worked out.
  setSettings([](store::Settings& s) { s.countrySource = "server"; });
  const auto flagHK = addNode("🇭🇰 Hong Kong 01");
  // The stored country counts when it came from the chosen source...
  addNode("HK relay", "JP", "server");
  // ...and the name's guess when it came from another.
  addNode("Tokyo 02", "HK", "exit");
  const auto plain = addNode("Plain");
  const auto chain = addChain("hk chain", {flagHK, plain});
  // The first hop exists and the second does not. One missing hop is enough to keep the chain out,
  // both when picked by hand and when its name matches a keyword.
  const auto broken = addChain("HK broken chain", {flagHK, 999999});
  auto other = store_->AddGroup(store::Group{.name = "other"});
  ASSERT_TRUE(other.ok());
  // Has no stored country, so by country it counts through its name alone. Being in a second
  // group, it shows whether a rule is held to one group.
  add(socksNode("Kowloon far"), other.value.id);

  struct Case {
    std::string name;
    store::Policy policy;
    std::vector<std::string> members;
  };
  // A groupId left at 0 covers all groups. The keyword "HK|plain" means either word: it finds "HK
  // relay", "Plain" and "hk chain", but not "🇭🇰 Hong Kong 01", since a flag is not the letters
  // "hk" and neither is "Hong Kong". "hk chain" is a member by hand and by keyword, yet not by
  // country.
  const std::vector<Case> cases = {
      {"by hand, in the user's order, gone nodes and broken chains left out",
       {.match = "manual", .members = {plain, broken, 424242, chain, flagHK}},
       {"Plain", "hk chain", "🇭🇰 Hong Kong 01"}},
      {"by country over all groups", {.match = "country", .country = "HK"}, {"🇭🇰 Hong Kong 01", "Kowloon far"}},
      {"by country in one group", {.match = "country", .country = "JP", .groupId = groupId_}, {"HK relay", "Tokyo 02"}},
      {"by keyword, compared in lower case",
       {.match = "keyword", .keyword = "HK|plain"},
       {"HK relay", "Plain", "hk chain"}},
      {"by keyword in another group",
       {.match = "keyword", .keyword = "KOWLOON", .groupId = other.value.id},
       {"Kowloon far"}},
      {"unknown rule", {.match = "regex", .keyword = "hk"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memberNames(c.policy), c.members);
  }

  // With the exit as the source, the stored exit country counts instead.
  setSettings([](store::Settings& s) { s.countrySource = "exit"; });
  // The same three nodes judged again: "Tokyo 02" now counts by its stored HK, which came from the
  // exit, while the JP of "HK relay" came from the server and gives way to the guess from its
  // name.
  EXPECT_EQ(memberNames({.match = "country", .country = "HK", .groupId = groupId_}),
            (std::vector<std::string>{"🇭🇰 Hong Kong 01", "HK relay", "Tokyo 02"}));
}

TEST_F(PolicyTest, AtMostAHundredMembersInStoredOrder) {
  std::vector<store::Profile> nodes;
  for (int i = 0; i < 150; ++i) nodes.push_back(socksNode("香港 " + std::to_string(i)));
  ASSERT_TRUE(store_->AddProfiles(groupId_, nodes).ok());
  auto members = policyMembers(*store_, {.match = "country", .country = "HK"});
  // ASSERT and not EXPECT, because front() and back() below are undefined on an empty list. The
  // names count from 0, so a cut after the first hundred ends at "香港 99" and the last fifty nodes
  // are dropped.
  ASSERT_EQ(members.size(), kMaxPolicyMembers);
  EXPECT_EQ(members.front().name, "香港 0");
  EXPECT_EQ(members.back().name, "香港 99");
}

TEST_F(PolicyTest, GetPoliciesListsMembersAndCountsRoutingSteps) {
  auto empty = call("GetPolicies", "[]");
  ASSERT_TRUE(empty);
  // Without groups the reply is an empty array, not null, so the page can loop over it unchecked.
  EXPECT_EQ(*empty, "[]");

  const auto hk = addNode("香港 1", "HK", "server");
  const auto gone = addNode("Gone");
  const auto p1 = savePolicy({.name = "Asia", .match = "manual", .members = {hk}, .mode = "auto"});
  const auto p2 = savePolicy({.name = "Empty", .match = "manual", .members = {gone}, .mode = "select"});
  // Deleted after the group was saved, so the group still holds the id. The listing below then
  // shows it under "members" while "nodes" stays empty.
  ASSERT_TRUE(store_->DeleteProfiles({gone}));
  setSettings([&](store::Settings& s) {
    s.countrySource = "server";
    // Asia is named by two rules, one of them disabled, and by a scene that is off, which makes
    // its count 3: being switched off does not matter. The final target names Empty and is not
    // counted, so that group shows 0.
    s.rules = {{.kind = "domain", .values = {"a.test"}, .target = store::PolicyTarget(p1)},
               {.kind = "domain", .values = {"b.test"}, .target = store::PolicyTarget(p1), .disabled = true},
               {.kind = "domain", .values = {"c.test"}, .target = "direct"}};
    s.scenes = {{.id = "ai", .enabled = false, .target = store::PolicyTarget(p1)}};
    s.finalTarget = store::PolicyTarget(p2);
  });

  auto r = call("GetPolicies", "[]");
  ASSERT_TRUE(r) << r.error().message();
  const std::string id1 = std::to_string(p1), id2 = std::to_string(p2), hkId = std::to_string(hk);
  // Compared as exact text, which also fixes the order of the keys and which ones are left out
  // when empty. "now" is 0 because nothing is connected.
  EXPECT_EQ(*r, R"([{"id":)" + id1 + R"(,"name":"Asia","match":"manual","members":[)" + hkId +
                    R"(],"mode":"auto","nodes":[{"id":)" + hkId +
                    R"(,"name":"香港 1","type":"socks","latency":0,"country":"HK"}],"now":0,"rules":3},)" +
                    R"({"id":)" + id2 + R"(,"name":"Empty","match":"manual","members":[)" + std::to_string(gone) +
                    R"(],"mode":"select","nodes":[],"now":0,"rules":0}])");
}

TEST_F(PolicyTest, DeleteTurnsItsTargetsBackIntoTheProxy) {
  const auto n = addNode("n");
  const auto gone = savePolicy({.name = "Gone", .match = "manual", .members = {n}, .mode = "auto"});
  const auto kept = savePolicy({.name = "Kept", .match = "manual", .members = {n}, .mode = "auto"});
  ASSERT_TRUE(store_->SetSelectedPolicy(gone));
  setSettings([&](store::Settings& s) {
    // Rules for the deleted group stand on both sides of one for the kept group, so the check
    // below sees that just the matching targets change and that the rules stay in order.
    s.rules = {{.kind = "domain", .values = {"a.test"}, .target = store::PolicyTarget(gone)},
               {.kind = "domain", .values = {"b.test"}, .target = store::PolicyTarget(kept)},
               {.kind = "domain", .values = {"c.test"}, .target = store::PolicyTarget(gone)}};
    s.finalTarget = store::PolicyTarget(gone);
  });

  auto r = call("DeletePolicy", "[" + std::to_string(gone) + "]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(store_->Policy(gone));
  // The deleted group was the selected one. Back at 0, nothing is selected and a later connect
  // does not look for a group that is gone.
  EXPECT_EQ(store_->SelectedPolicy(), 0);
  std::vector<std::string> targets;
  // Rules of other kinds are passed over, so the comparison depends just on the three set above.
  for (const auto& r : store_->Settings().rules) {
    if (r.kind == "domain") targets.push_back(r.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"proxy", store::PolicyTarget(kept), "proxy"}));
  // Rules fall back to "proxy", but the final target is cleared to the empty string.
  EXPECT_EQ(store_->Settings().finalTarget, "");
  // On disk as well.
  auto file = common::readFile(app_->dataDir() / store::kSettingsFile);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(store::PolicyTarget(gone)), std::string::npos);
  // Finding the kept target proves that the file writes targets in this form, so the absence of
  // the other one above is not just a difference in spelling.
  EXPECT_NE(file->find(store::PolicyTarget(kept)), std::string::npos);
}

TEST_F(PolicyTest, WhatAConnectGets) {
  const auto n = addNode("n");
  const auto gone = addNode("gone");
  const auto good = savePolicy({.name = "Good", .match = "manual", .members = {n}, .mode = "auto"});
  const auto empty = savePolicy({.name = "Hollow", .match = "manual", .members = {gone}, .mode = "auto"});
  const auto deleted = savePolicy({.name = "Deleted", .match = "manual", .members = {n}, .mode = "auto"});
  // Removing the node after the save leaves Hollow with a member id that no longer leads to a
  // node.
  ASSERT_TRUE(store_->DeleteProfiles({gone}));
  ASSERT_TRUE(store_->DeletePolicy(deleted));

  // Nothing selected: no group, no error.
  auto none = policies_->policyForConnect();
  ASSERT_TRUE(none);
  // Having no group selected is a success with id 0, so a caller must look at the id and not just
  // at whether the result holds a value.
  EXPECT_EQ(none->Policy.id, 0);

  ASSERT_TRUE(store_->SetSelectedPolicy(good));
  auto chosen = policies_->policyForConnect();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Policy.name, "Good");
  ASSERT_EQ(chosen->Members.size(), 1u);
  EXPECT_EQ(chosen->Members[0].id, n);

  // A selected group without members fails the connect before any core
  // starts.
  ASSERT_TRUE(store_->SetSelectedPolicy(empty));
  auto refused = call("Connect", "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "分组代理“Hollow”没有可用节点，请换一个分组代理或节点");

  // The groups the rules name: deleted and empty ones are logged and left
  // out.
  store::Settings s;
  // These settings are built here and passed in, without touching the store. The groups themselves
  // are still looked up there.
  s.routeMode = "rule";
  s.rules = {{.kind = "domain", .values = {"a.test"}, .target = store::PolicyTarget(deleted)},
             {.kind = "domain", .values = {"b.test"}, .target = store::PolicyTarget(empty)},
             {.kind = "domain", .values = {"c.test"}, .target = store::PolicyTarget(good)}};
  auto inputs = policies_->policyInputs(s);
  // Three rules name three groups, and one group remains. The ASSERT guards the index below.
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].Policy.id, good);
  // The message for the deleted group has no name, as its record is gone. The empty group still
  // has one to show.
  EXPECT_TRUE(logged("规则用到的分组代理已被删除，改走当前节点"));
  EXPECT_TRUE(logged("分组代理“Hollow”没有可用节点，改走当前节点"));
}

TEST_F(PolicyTest, UseAndPickWhileIdleOnlyStore) {
  const auto n = addNode("n");
  const auto p = savePolicy({.name = "P", .match = "manual", .members = {n}, .mode = "select"});

  auto r = call("UsePolicy", "[987654]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "分组代理不存在");
  // A refused choice must not announce a change of state.
  EXPECT_TRUE(events_->payloads("state").empty());

  ASSERT_TRUE(call("UsePolicy", "[" + std::to_string(p) + "]"));
  EXPECT_EQ(store_->SelectedPolicy(), p);
  // One event for one change. The refused call before it added none.
  EXPECT_EQ(events_->payloads("state").size(), 1u);

  ASSERT_TRUE(call("SelectPolicyNode", "[" + std::to_string(p) + "," + std::to_string(n) + "]"));
  EXPECT_EQ(store_->Policy(p)->selected, n);
  r = call("SelectPolicyNode", "[987654," + std::to_string(n) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "分组代理不存在");
  // Picking a node is stored but does not count as using it: with nothing running there is no
  // current node to name.
  EXPECT_EQ(policies_->policyNowName(p), "");
}

}  // namespace
}  // namespace corvane::app

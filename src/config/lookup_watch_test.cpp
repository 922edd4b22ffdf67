/*
 * Checks how core log lines become look-up failure reports, first the extraction of the name and
 * then the watch itself. Reset loads the server names from the fixture's input, so the tests call
 * it before they expect a report. They then feed in lines built by one helper and step a fake
 * clock, which lets them hit the edges of the 180 s window exactly.
 */
#include "config/lookup_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/test_support.h"
#include "testing/fake_clock.h"

namespace corvane::config {
namespace {

using common::json;
using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

store::Profile node(std::int64_t id, std::int64_t group, const std::string& server) {
  return testsupport::profile(id, group, "n" + std::to_string(id),
                              json{{"type", "vless"}, {"server", server}, {"server_port", 443}});
}

// The host appears twice, but only the one after "lookup " counts; the one in brackets merely
// resembles a real line.
std::string failure(const std::string& host) {
  return "ERROR [1234 0ms] outbound/vless[" + host + "]: dial tcp: lookup " + host + ": no such host";
}

TEST(FailedLookup, Table) {
  struct Case {
    std::string line;
    std::string want;
  };
  // A "lookup " whose name has no dot does not end the search: in "first lookup x: then lookup
  // b.example: y" the second one is found.
  const std::vector<Case> cases = {
      {"dial tcp: lookup Node.Example.COM: no such host", "node.example.com"},
      {"lookup a.b.c on 127.0.0.1:53: server misbehaving", "a.b.c"},
      {"lookup x_y.example\tfailed", "x_y.example"},
      {"lookup localhost: no such host", ""},  // no dot
      {"lookup node.example", ""},             // nothing follows the name
      {"lookupnode.example.com: x", ""},       // no space after lookup
      {"Lookup node.example.com: x", ""},      // case matters
      {"dial tcp 1.2.3.4:443: i/o timeout", ""},
      {"lookup 1.2.3.4: x", "1.2.3.4"},  // the pattern takes it; the watch knows no such name
      {"first lookup x: then lookup b.example: y", "b.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedLookup(c.line), c.want) << c.line;
}

struct Watch : ::testing::Test {
  testing::FakeClock clock;
  // The watch keeps a reference to the clock, so the clock is declared first: members are built in
  // this order and destroyed in reverse.
  LookupWatch watch{clock};
  Input in;
  std::map<std::int64_t, bool> subs{{1, true}, {2, false}};

  void SetUp() override {
    in.Settings.routeMode = "global";
    // Capitals and the final dot must be normalised away, or nodes 10 and 11 would not share the
    // name "sel.example.com".
    in.Node = node(10, 1, "Sel.Example.com.");
    in.Nodes = {node(11, 1, "sel.example.com"), node(12, 2, "other.example"), node(13, 2, "192.0.2.1")};
  }
};

// Before Reset no names are known, so even a well-formed failure matches nothing.
TEST_F(Watch, NothingBeforeTheFirstReset) { EXPECT_FALSE(watch.Failed(failure("sel.example.com"))); }

TEST_F(Watch, ReportsNodesAgainOnlyAfterTheWindow) {
  watch.Reset(in, subs);
  auto first = watch.Failed(failure("other.example"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (LookupFailure{2, "other.example", {12}, false}));

  clock.advance(180s);  // exactly 180 s later still counts as recent
  auto second = watch.Failed(failure("other.example"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Nodes.empty());
  EXPECT_EQ(second->Group, 2);

  // Now 181 s after the first report, so the nodes are listed again. The failure at 180 s did not
  // restart the window, or this list would be empty too.
  clock.advance(1s);
  auto third = watch.Failed(failure("other.example"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Nodes, (Ids{12}));

  EXPECT_FALSE(watch.Failed(failure("unknown.example")));
  EXPECT_FALSE(watch.Failed("no lookup here"));
}

TEST_F(Watch, OfferedNameWarnsOnceOnTheSecondFailureWithinTheWindow) {
  watch.Reset(in, subs);
  auto a = watch.Failed(failure("sel.example.com"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Nodes, (Ids{10, 11}));
  EXPECT_FALSE(a->Warn);

  // Failures at 0 s and 100 s lie within 180 s of each other, which warns; the nodes were reported
  // at 0 s, so their list stays empty.
  clock.advance(100s);
  auto b = watch.Failed(failure("sel.example.com"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Warn);
  EXPECT_TRUE(b->Nodes.empty());

  clock.advance(10s);
  auto c = watch.Failed(failure("sel.example.com"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Warn);  // the group was warned already

  // A new run starts afresh.
  watch.Reset(in, subs);
  // The failures before Reset are only 10 to 110 s old, yet they no longer count. The warning a
  // second later shows that the warned groups were cleared as well.
  EXPECT_FALSE(watch.Failed(failure("sel.example.com"))->Warn);
  clock.advance(1s);
  EXPECT_TRUE(watch.Failed(failure("sel.example.com"))->Warn);
}

TEST_F(Watch, FailuresFurtherApartThanTheWindowDoNotWarn) {
  watch.Reset(in, subs);
  EXPECT_FALSE(watch.Failed(failure("sel.example.com"))->Warn);
  // After 200 s the first failure is too old to pair with this one, and the nodes' report has
  // expired too.
  clock.advance(200s);
  auto again = watch.Failed(failure("sel.example.com"));
  EXPECT_FALSE(again->Warn);
  EXPECT_EQ(again->Nodes, (Ids{10, 11}));
  clock.advance(100s);  // 100 s after the second failure
  EXPECT_TRUE(watch.Failed(failure("sel.example.com"))->Warn);
}

TEST_F(Watch, WhoMayWarn) {
  struct Case {
    const char* name;
    std::function<void(Input&, std::map<std::int64_t, bool>&)> change;
  };
  const std::vector<Case> cases = {
      {"policy group run", [](Input& in, auto&) { in.Main = 5; }},
      {"group without subscription", [](Input&, auto& subs) { subs[1] = false; }},
      {"group unknown", [](Input&, auto& subs) { subs.erase(1); }},
      {"override covers the name",
       [](Input& in, auto&) {
         store::DNSOverride o;
         o.domains = {"example.com"};
         o.server = "1.1.1.1";
         in.Settings.dnsOverrides = {o};
       }},
      {"group resolver", [](Input& in, auto&) { in.GroupDNS[1].resolver = "1.1.1.1"; }},
  };
  for (const auto& c : cases) {
    // Each case changes its own copies, so one change cannot leak into the next.
    Input input = in;
    auto s = subs;
    c.change(input, s);
    watch.Reset(input, s);
    ASSERT_TRUE(watch.Failed(failure("sel.example.com"))) << c.name;
    clock.advance(1s);
    auto second = watch.Failed(failure("sel.example.com"));
    ASSERT_TRUE(second) << c.name;
    // Two failures 1 s apart do warn with the unchanged input, so the missing warning comes from
    // the case's change.
    EXPECT_FALSE(second->Warn) << c.name;
  }
  // Non-selected nodes of a subscription group never warn.
  watch.Reset(in, subs);
  // Node 14 is in group 1, which has a subscription, but it is not the selected node.
  in.Nodes.push_back(node(14, 1, "n14.example"));
  watch.Reset(in, subs);
  watch.Failed(failure("n14.example"));
  EXPECT_FALSE(watch.Failed(failure("n14.example"))->Warn);
}

TEST_F(Watch, WithoutNodeWatchesNothingAndSharedNamesKeepTheLastGroup) {
  Input empty = in;
  // Nodes still lists other.example, yet without a selected node in "direct" mode nothing is
  // watched.
  empty.Node.reset();
  empty.Settings.routeMode = "direct";
  watch.Reset(empty, subs);
  EXPECT_FALSE(watch.Failed(failure("other.example")));

  // Nodes 12 and 15 share a name across groups 2 and 3. The ids add up, but a name holds one
  // group, so the later 3 replaces 2.
  in.Nodes.push_back(node(15, 3, "other.example"));
  watch.Reset(in, subs);
  auto f = watch.Failed(failure("other.example"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Group, 3);
  EXPECT_EQ(f->Nodes, (Ids{12, 15}));
}

}  // namespace
}  // namespace corvane::config

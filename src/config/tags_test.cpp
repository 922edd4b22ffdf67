/*
 * Pins the exact tags that nodes and policy groups receive, and which profiles count as in use and
 * in what order. Small builders make the profiles and policy groups, and profile lists are reduced
 * to their ids so that order and repeats show in one comparison.
 */
#include "config/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::config {
namespace {

store::Profile node(std::int64_t id, std::string name) {
  store::Profile p;
  p.id = id;
  p.name = std::move(name);
  p.type = "direct";
  return p;
}

std::vector<std::int64_t> ids(const std::vector<store::Profile>& list) {
  std::vector<std::int64_t> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

TEST(NodeTags, Table) {
  struct Case {
    std::string name;
    std::vector<store::Profile> nodes;
    TagMap want;
  } cases[] = {
      {"repeats, unnamed and reserved names",
       {node(7, "HK"), node(9, "HK"), node(12, ""), node(3, "proxy"), node(4, "direct")},
       {{7, "HK"}, {9, "HK #9"}, {12, "#12"}, {3, "proxy #3"}, {4, "direct #4"}}},
      {"trimmed names", {node(1, "  HK \t"), node(2, "HK"), node(3, " \u3000")}, {{1, "HK"}, {2, "HK #2"}, {3, "#3"}}},
      {"an appended tag that is taken grows again",
       {node(4, "HK #9"), node(7, "HK"), node(9, "HK")},
       {{4, "HK #9"}, {7, "HK"}, {9, "HK #9 #9"}}},
      {"an unnamed node whose tag is taken", {node(5, "#12"), node(12, "")}, {{5, "#12"}, {12, "#12 #12"}}},
      {"order decides", {node(9, "HK"), node(7, "HK")}, {{9, "HK"}, {7, "HK #7"}}},
  };
  // The nodes are named in list order, but the wanted map is sorted by id, so a row shows the
  // effect of order through who keeps the plain name: with 9 before 7, it is 7 that gets the
  // suffix.
  for (const auto& c : cases) EXPECT_EQ(NodeTags(c.nodes), c.want) << c.name;
}

PolicyInput policy(std::int64_t id, std::string name, std::vector<store::Profile> members) {
  PolicyInput pi;
  pi.Policy.id = id;
  pi.Policy.name = std::move(name);
  pi.Policy.mode = "select";
  pi.Members = std::move(members);
  return pi;
}

TEST(Switchable, NodeThenFurtherNodesOnce) {
  Input in;
  in.Nodes = {node(2, "b")};
  // Nodes alone is not enough: without Node the list stays empty, even though node 2 is present.
  EXPECT_TRUE(Switchable(in).empty());
  in.Node = node(1, "a");
  in.Nodes = {node(2, "b"), node(1, "a again"), node(3, "c"), node(2, "b")};
  EXPECT_EQ(ids(Switchable(in)), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(Tags, ProfilesInUseAndPolicyTags) {
  Input in;
  in.Node = node(1, "HK");
  in.Nodes = {node(2, "JP")};
  // Node 2 is already listed through Nodes, and node 5 enters through group 11 before Pinned
  // repeats it. The second listing of group 10 gets no new tag, yet its member 6 still joins the
  // profiles.
  in.Policies = {policy(10, "HK", {node(2, "JP"), node(4, "US")}), policy(11, " ", {node(5, "SG")}),
                 policy(12, "proxy", {}), policy(10, "again", {node(6, "X")})};
  in.Pinned = {node(5, "SG"), node(8, "UK")};
  InputTags t = Tags(in);
  EXPECT_EQ(ids(t.profiles), (std::vector<std::int64_t>{1, 2, 4, 5, 6, 8}));
  EXPECT_EQ(t.nodes, (TagMap{{1, "HK"}, {2, "JP"}, {4, "US"}, {5, "SG"}, {6, "X"}, {8, "UK"}}));
  // A group named like a node, an unnamed group and a reserved name; a
  // repeated group keeps its first tag.
  EXPECT_EQ(t.policies, (TagMap{{10, "HK #10"}, {11, "#11"}, {12, "proxy #12"}}));
  EXPECT_TRUE(Tags(Input{}).profiles.empty());
}

TEST(Tags, StepSelectorTagsAreTaken) {
  Input in;
  in.Settings.routeMode = "rule";
  store::Rule r;
  r.kind = "suffix";
  r.values = {"a.example"};
  r.target = "direct";
  in.Settings.rules = {r};
  auto entries = Entries(in.Settings);
  // Must stop the test here, since front() on an empty list is undefined.
  ASSERT_FALSE(entries.empty());
  const std::string step = StepTag(entries.front());
  in.Node = node(1, step);
  // The node and the group both ask for the step's tag. It was taken before either was named, so
  // both get a suffix and neither keeps the plain form.
  in.Policies = {policy(2, step, {})};
  InputTags t = Tags(in);
  EXPECT_EQ(t.nodes.at(1), step + " #1");
  EXPECT_EQ(t.policies.at(2), step + " #2");
  // NodeTags alone knows nothing of steps.
  EXPECT_EQ(NodeTags({node(1, step)}).at(1), step);
}

}  // namespace
}  // namespace corvane::config

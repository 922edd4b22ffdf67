#include <gtest/gtest.h>

#include <filesystem>

#include "i18n/i18n.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;

Policy policy(std::int64_t id, std::string name, std::string mode = "select") {
  Policy p;
  p.id = id;
  p.name = std::move(name);
  p.match = "manual";
  p.mode = std::move(mode);
  return p;
}

GroupDNS dns(std::string remote, std::string resolver, HostMap hosts = {}) {
  GroupDNS d;
  d.remote = std::move(remote);
  d.resolver = std::move(resolver);
  d.hosts = std::move(hosts);
  return d;
}

const HostMap kHosts = {{"a.example", {"192.0.2.1"}}};

using StorePolicies = StoreTest;

TEST_F(StorePolicies, SaveAddsReplacesAndIsStoredAsGiven) {
  Data d;
  d.nextId = 5;
  d.groups = {group(1, "g")};
  d.currentGroupId = 1;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Policies().empty());

  Policy p = policy(0, "fast", "fallback");
  p.members = {3, 3, 4};
  p.interval = 99999;  // not tidied by the store
  auto added = store->SavePolicy(p);
  ASSERT_TRUE(added.ok()) << added.status.error().message();
  EXPECT_EQ(added.value.id, 6);
  EXPECT_EQ(added.value.mode, "fallback");
  EXPECT_EQ(added.value.members, (std::vector<std::int64_t>{3, 3, 4}));
  EXPECT_EQ(added.value.interval, 99999);
  auto second = store->SavePolicy(policy(0, "second"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value.id, 7);

  Policy changed = policy(6, "renamed", "auto");
  ASSERT_TRUE(store->SavePolicy(changed).ok());
  auto all = store->Policies();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], changed);  // replaced whole, in place
  EXPECT_EQ(all[1].name, "second");
  EXPECT_EQ(store->Policy(6), changed);
  EXPECT_FALSE(store->Policy(8));
  EXPECT_EQ(onDisk().policies, all);
  EXPECT_EQ(onDisk().nextId, 7);

  fs::remove(profilesPath());
  auto missing = store->SavePolicy(policy(42, "nobody"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status.error().message(), i18n::T("分组代理不存在"));
  EXPECT_EQ(missing.value, Policy{});
  EXPECT_EQ(store->Policies(), all);
  EXPECT_FALSE(fs::exists(profilesPath()));
}

TEST_F(StorePolicies, DeleteAndPickedMember) {
  Data d;
  d.nextId = 20;
  d.groups = {group(1, "g")};
  d.profiles = {node(2, 1, "n")};
  d.policies = {policy(10, "a"), policy(11, "b"), policy(10, "a again")};
  d.selectedPolicy = 10;
  d.selectedId = 2;
  auto store = openWith(d);
  ASSERT_TRUE(store);

  // The picked member is taken as it is, even when no node has that id.
  ASSERT_TRUE(store->SetPolicySelected(11, 999));
  EXPECT_EQ(store->Policy(11)->selected, 999);
  auto missing = store->SetPolicySelected(12, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), i18n::T("分组代理不存在"));

  // Every record with the id goes; the selection follows.
  ASSERT_TRUE(store->DeletePolicy(10));
  ASSERT_EQ(store->Policies().size(), 1u);
  EXPECT_EQ(store->Policies()[0].id, 11);
  EXPECT_EQ(store->SelectedPolicy(), 0);
  EXPECT_EQ(store->SelectedID(), 2);
  EXPECT_EQ(onDisk().selectedPolicy, 0);

  // An id that names nothing is no error and still writes.
  fs::remove(profilesPath());
  ASSERT_TRUE(store->DeletePolicy(77));
  EXPECT_TRUE(fs::exists(profilesPath()));
  ASSERT_TRUE(store->DeletePolicy(11));
  EXPECT_TRUE(store->Policies().empty());
  // No policy groups: the key is left out of the file.
  EXPECT_EQ(readText(profilesPath()).find("\"policies\""), std::string::npos);
}

TEST_F(StorePolicies, GroupDNSPassesOnWhatEachGroupAdds) {
  struct Case {
    const char* name;
    Group group;
    bool present;
    GroupDNS entry;
  };
  auto sub = [](auto&& change) {
    Group g = group(0, "sub", "https://sub.example");
    change(g);
    return g;
  };
  const Case cases[] = {
      {"manual group without DNS or hosts", group(0, "manual"), false, {}},
      {"manual group with node hosts", sub([](Group& g) {
         g.url.clear();
         g.nodeHosts = kHosts;
       }),
       true, dns("", "", kHosts)},
      {"suggested remote stands in for a missing resolver",
       sub([](Group& g) { g.suggestedDns = dns("tls://r.example", ""); }), true, dns("", "tls://r.example")},
      {"suggested resolver", sub([](Group& g) { g.suggestedDns = dns("tls://r.example", "1.1.1.1", kHosts); }), true,
       dns("", "1.1.1.1")},
      {"suggestion turned off",
       sub([](Group& g) {
         g.suggestedDns = dns("tls://r.example", "");
         g.noSubDns = true;
       }),
       false,
       {}},
      {"suggestion turned off, node hosts stay", sub([](Group& g) {
         g.suggestedDns = dns("tls://r.example", "");
         g.noSubDns = true;
         g.nodeHosts = kHosts;
       }),
       true, dns("", "", kHosts)},
      {"own DNS wins, its hosts are not passed on", sub([](Group& g) {
         g.dns = dns("https://own.example/dns-query", "9.9.9.9", {{"own.example", {"192.0.2.9"}}});
         g.suggestedDns = dns("", "1.1.1.1");
       }),
       true, dns("https://own.example/dns-query", "9.9.9.9")},
      {"own DNS with hosts only hides the suggestion",
       sub([](Group& g) {
         g.dns = dns("", "", kHosts);
         g.suggestedDns = dns("", "1.1.1.1");
       }),
       false,
       {}},
      {"empty own DNS does not", sub([](Group& g) {
         g.dns = GroupDNS{};
         g.suggestedDns = dns("", "1.1.1.1");
       }),
       true, dns("", "1.1.1.1")},
  };

  Data d;
  d.nextId = 100;
  std::int64_t id = 1;
  for (const Case& c : cases) {
    Group g = c.group;
    g.id = id++;
    d.groups.push_back(g);
  }
  auto store = openWith(d);
  ASSERT_TRUE(store);
  const auto all = store->GroupDNS();
  id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = all.find(id++);
    ASSERT_EQ(it != all.end(), c.present);
    if (c.present) {
      EXPECT_EQ(it->second, c.entry);
    }
  }
}

TEST_F(StorePolicies, SetGroupDNS) {
  struct Case {
    const char* name;
    std::optional<GroupDNS> given;
    std::optional<GroupDNS> stored;
    bool noSubDns;
  };
  const Case cases[] = {
      {"trimmed, hosts dropped", dns("  tls://a.example ", "\t8.8.8.8\n", kHosts), dns("tls://a.example", "8.8.8.8"),
       false},
      {"resolver only", dns("", "8.8.4.4"), dns("", "8.8.4.4"), false},
      {"white space only clears", dns(" ", "\u3000", kHosts), std::nullopt, true},
      {"absent clears", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    d.nextId = 5;
    Group g = group(1, "sub", "https://sub.example");
    g.dns = dns("old", "old");
    g.noSubDns = !c.noSubDns;
    g.clash = ClashImport{true, true, true, true, true};
    d.groups = {g, group(2, "manual")};
    auto store = openWith(d);
    ASSERT_TRUE(store);

    ASSERT_TRUE(store->SetGroupDNS(1, c.given));
    const Group after = *store->Group(1);
    EXPECT_EQ(after.dns, c.stored);
    EXPECT_EQ(after.noSubDns, c.noSubDns);
    // The subscription's DNS switches of the Clash import go off; the others
    // stay.
    EXPECT_EQ(after.clash, (ClashImport{true, true, true, false, false}));
    EXPECT_EQ(onDisk().groups[0], after);

    // A group without Clash switches does not get them.
    ASSERT_TRUE(store->SetGroupDNS(2, c.given));
    EXPECT_FALSE(store->Group(2)->clash);

    fs::remove(profilesPath());
    auto missing = store->SetGroupDNS(3, c.given);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
    EXPECT_FALSE(fs::exists(profilesPath()));
  }
}

TEST_F(StorePolicies, UseSubscriptionDNS) {
  struct Case {
    const char* name;
    std::optional<GroupDNS> suggested;
    bool hadClash;
    bool on;
    std::optional<GroupDNS> dns;
    bool subDns;
    bool noSubDns;
  };
  const GroupDNS full = dns("tls://r.example", "1.1.1.1", kHosts);
  const Case cases[] = {
      {"on takes a copy with its hosts", full, true, true, full, true, false},
      {"on attaches switches", full, false, true, full, true, false},
      {"on with an empty suggestion", GroupDNS{}, true, true, std::nullopt, false, false},
      {"on without a suggestion", std::nullopt, false, true, std::nullopt, false, false},
      {"off", full, true, false, std::nullopt, false, true},
      {"off attaches switches", full, false, false, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    d.nextId = 5;
    Group g = group(1, "sub", "https://sub.example");
    g.dns = dns("own", "");
    g.suggestedDns = c.suggested;
    g.noSubDns = c.on;  // the opposite of what follows
    if (c.hadClash) g.clash = ClashImport{true, false, true, !c.subDns, false};
    d.groups = {g};
    auto store = openWith(d);
    ASSERT_TRUE(store);

    ASSERT_TRUE(store->UseSubscriptionDNS(1, c.on));
    const Group after = *store->Group(1);
    EXPECT_EQ(after.dns, c.dns);
    EXPECT_EQ(after.noSubDns, c.noSubDns);
    ASSERT_TRUE(after.clash);
    EXPECT_EQ(after.clash->subDns, c.subDns);
    EXPECT_EQ(after.clash->subRemote, c.subDns);
    // The other switches are kept, or start off.
    EXPECT_EQ(after.clash->groups, c.hadClash);
    EXPECT_FALSE(after.clash->rules);
    EXPECT_EQ(after.suggestedDns, c.suggested);
    EXPECT_EQ(onDisk().groups[0], after);

    auto missing = store->UseSubscriptionDNS(2, c.on);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
  }
}

}  // namespace
}  // namespace corvane::store

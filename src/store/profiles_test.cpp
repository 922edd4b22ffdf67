/*
 * Checks that the node file's records keep their exact JSON form and that the small operations on
 * them hold their edge cases. The JSON tests write a record to text, compare it with a literal or
 * a golden file, and read it back through the two helpers at the top. One table feeds the same
 * texts to decodeData and to a parse of the whole tree, and expects equal records or equal first
 * errors. The remaining tests build records in place and check server text, result copying, group
 * DNS, information entries and id lookup. The tests share no state: those that need a fully filled
 * record build a fresh one from the sample functions.
 */
#include "store/profiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_fields.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {

using common::toJsonText;
namespace {

using common::json;

using testing::golden;

// Parses the text and reads it into a default T, so a key the text lacks shows up as T's default
// value. A failure is recorded with EXPECT rather than thrown, so the calling test goes on with
// whatever was filled in.
template <class T>
T readBack(std::string_view text) {
  auto parsed = common::parseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  T out{};
  // Without a parsed document there is nothing to dereference, so the default record is returned
  // and the failure already recorded stands.
  if (!parsed) return out;
  auto s = readValue(*parsed, out);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return out;
}

// Works for each record type that has a writeJson overload. A failed write is recorded and yields
// an empty string, so the caller's own comparison fails as well.
std::string write(const auto& v, bool indent = false) {
  auto text = toJsonText(v, indent);
  // The streamed message is evaluated only when the check fails, which is the one case where
  // error() may be read.
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// Wraps a literal JSON value in the shared form that Profile::outbound is assigned from in these
// tests.
common::SharedJson outbound(json v) { return std::make_shared<const json>(std::move(v)); }

// A subscription group with nearly every field away from its default, so a key lost in writing or
// reading makes the round trip unequal. The markup characters in the name and the ampersand in the
// url show whether such text survives as it is.
Group fullGroup() {
  Group g;
  g.id = 3;
  g.name = "Sub <A&B>";
  g.url = "https://example.com/sub?token=x&y=1";
  g.userAgent = "ua";
  g.updatedAt = 1700000000;
  g.usage = SubscriptionInfo{.upload = 1, .download = 2, .total = 3};
  g.usageAt = 1700000001;
  g.isDefault = true;
  g.manualOrder = true;
  // Descending on purpose of the check: a reader or writer that sorted the ids would give 4, 5 and
  // fail the comparison.
  g.subOrder = {5, 4};
  g.sortBy = "latency";
  g.sortDir = "asc";
  g.clash = ClashImport{.groups = true, .dns = true};
  // Present but empty, which is a different value from an absent record: the round trip has to
  // keep the two apart.
  g.dns = GroupDNS{};
  // HostMap is an ordered map, so a.example comes before b.example when iterated, although it is
  // listed second here. The address list under each name keeps its own order.
  g.suggestedDns = GroupDNS{.remote = "https://1.1.1.1/dns-query",
                            .hosts = {{"b.example", {"2.2.2.2"}}, {"a.example", {"1.1.1.1", "::1"}}}};
  g.noSubDns = true;
  g.nodeHosts = {{"node.example", {"10.0.0.1"}}};
  return g;
}

// A node with a mix of set and unset fields. Those left at zero or empty, such as speed, upload
// and countryIp, exercise how defaults are written, while the IPv6 server makes Server() add
// brackets.
Profile fullProfile() {
  Profile p;
  p.id = 7;
  p.groupId = 3;
  p.name = "HK <01> & more";
  p.type = "vless";
  // server_port as a float, as numbers come back from the file.
  p.outbound = outbound(json{{"type", "vless"},
                             {"server", "2001:db8::1"},
                             {"server_port", 443.0},
                             {"uuid", "x"},
                             {"zeta", 1.5},
                             {"tls", {{"server_name", "a<b>"}, {"enabled", true}}}});
  p.latency = 120;
  p.latencyKind = "url";
  p.testedAt = 1;
  p.speedError = "slow & <err>";
  p.speedAt = 2;
  p.unlock = {UnlockResult{.service = "netflix", .status = "yes", .region = "HK"}};
  p.unlockAt = 3;
  p.download = 5;
  p.country = "HK";
  p.countrySource = "exit";
  p.countryAt = 4;
  return p;
}

// The golden text is checked in both directions: writing must reproduce it exactly, and reading it
// must give an equal group.
TEST(ProfilesJson, GroupGoldenRoundTrip) {
  Group g = fullGroup();
  EXPECT_EQ(write(g, true), golden("group.json"));
  Group back = readBack<Group>(golden("group.json"));
  EXPECT_EQ(back, g);
  // A present but empty group DNS stays present.
  ASSERT_TRUE(back.dns.has_value());
  EXPECT_TRUE(back.dns->Empty());
}

// Shows which keys disappear at their defaults. A plain group writes id, name and an empty url and
// nothing else, because the url is what tells a manual group from a subscription.
TEST(ProfilesJson, GroupOmissions) {
  Group manual{.id = 1, .name = "m"};
  EXPECT_EQ(write(manual), R"({"id":1,"name":"m","url":""})");

  Group g{.id = 2, .name = "s", .url = "https://e.com/s"};
  // An all-zero usage record is still written with its four keys: presence of the optional
  // decides, not the values inside it.
  g.usage = SubscriptionInfo{};
  g.clash = ClashImport{.subRemote = true};
  g.suggestedDns = GroupDNS{.resolver = "223.5.5.5"};
  EXPECT_EQ(write(g),
            R"({"id":2,"name":"s","url":"https://e.com/s","usage":{"upload":0,"download":0,"total":0,"expire":0},)"
            R"("clash":{"groups":false,"rules":false,"dns":false,"subDns":false,"subRemote":true},)"
            R"("suggestedDns":{"resolver":"223.5.5.5"}})");
}

TEST(ProfilesJson, GroupReading) {
  // Absent keys leave fields, null resets an optional record, {} makes an
  // empty one, keys match without regard to case.
  Group g = fullGroup();
  // Reading goes over a filled copy, so fields the text does not mention can be compared with the
  // untouched original.
  Group r = g;
  auto v = common::parseJson(R"({"NAME":"n","usage":null,"suggestedDns":{},"nodeHosts":null,"other":[1]})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(readValue(*v, r).has_value());
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.id, g.id);
  EXPECT_FALSE(r.usage.has_value());
  ASSERT_TRUE(r.suggestedDns.has_value());
  EXPECT_EQ(r.suggestedDns->remote, g.suggestedDns->remote);  // read over the record that was there
  EXPECT_TRUE(r.nodeHosts.empty());

  // One wrong type per text: a number for a record, a string for a bool, a bare string for an
  // address list, a number for a bool, and a fractional id in an integer list. None may be coerced
  // or skipped silently.
  for (const char* bad : {R"({"usage":5})", R"({"clash":{"groups":"yes"}})", R"({"nodeHosts":{"a":"1.1.1.1"}})",
                          R"({"default":1})", R"({"subOrder":[1.5]})"}) {
    Group x;
    auto b = common::parseJson(bad);
    ASSERT_TRUE(b.has_value()) << bad;
    EXPECT_FALSE(readValue(*b, x).has_value()) << bad;
  }
}

TEST(ProfilesJson, ProfileGoldenRoundTrip) {
  Profile p = fullProfile();
  EXPECT_EQ(write(p, true), golden("profile.json"));
  Profile back = readBack<Profile>(golden("profile.json"));
  EXPECT_EQ(back, p);
  EXPECT_EQ(back.Server(), "[2001:db8::1]:443");
}

TEST(ProfilesJson, ProfileOmissionsAndInfo) {
  // The outbound is never set here and still appears as an empty object, so a chain has the same
  // leading keys as other nodes.
  Profile chain{.id = 9, .groupId = 1, .name = "c", .type = "chain", .chain = {1, 2}};
  EXPECT_EQ(write(chain),
            R"({"id":9,"groupId":1,"name":"c","type":"chain","outbound":{},"latency":0,"upload":0,"download":0,)"
            R"("chain":[1,2]})");
  // Writing a single node keeps "info" when true, unlike writing the whole document.
  Profile info{.id = 1, .name = "剩余流量：10G", .type = "direct", .outbound = outbound(json::object()), .info = true};
  EXPECT_EQ(write(info),
            R"({"id":1,"groupId":0,"name":"剩余流量：10G","type":"direct","outbound":{},"latency":0,"info":true,)"
            R"("upload":0,"download":0})");
}

TEST(ProfilesJson, DocumentNeverStoresInfo) {
  Data d;
  d.nextId = 9;
  d.groups = {Group{.id = 1, .name = "g"}};
  d.profiles = {Profile{.id = 2,
                        .groupId = 1,
                        .name = "到期时间 2030",
                        .type = "direct",
                        .outbound = outbound(json::object()),
                        .info = true}};
  d.selectedId = 2;
  d.currentGroupId = 1;
  EXPECT_EQ(write(d), R"({"nextId":9,"groups":[{"id":1,"name":"g","url":""}],"profiles":[{"id":2,"groupId":1,)"
                      R"("name":"到期时间 2030","type":"direct","outbound":{},"latency":0,"upload":0,"download":0}],)"
                      R"("selectedId":2,"currentGroupId":1})");

  // Policies and their selection were absent from the text above while empty and zero. Once set,
  // they come after the other keys.
  d.policies = {Policy{.id = 5, .name = "p", .match = "manual", .mode = "auto"}};
  d.selectedPolicy = 5;
  std::string text = write(d);
  EXPECT_NE(text.find(R"("policies":[{"id":5,"name":"p","match":"manual","mode":"auto"}],"selectedPolicy":5})"),
            std::string::npos)
      << text;

  // A file that says "info": true still gives stored nodes without it.
  Data back = readBack<Data>(R"({"profiles":[{"id":1,"name":"官网","info":true}]})");
  ASSERT_EQ(back.profiles.size(), 1u);
  EXPECT_FALSE(back.profiles[0].info);
}

// A null list and a missing list both read as empty, and a missing number stays 0.
TEST(ProfilesJson, DocumentNullAndAbsentLists) {
  Data d = readBack<Data>(R"({"nextId":4,"groups":[{"id":1,"name":"g","url":""}],"profiles":null,)"
                          R"("selectedId":0,"currentGroupId":1})");
  EXPECT_EQ(d.nextId, 4);
  EXPECT_TRUE(d.profiles.empty());
  EXPECT_TRUE(d.policies.empty());
  EXPECT_EQ(d.selectedPolicy, 0);
  ASSERT_EQ(d.groups.size(), 1u);

  Data empty;
  // Groups and profiles are written as empty lists, whereas the policy keys are left out.
  EXPECT_EQ(write(empty), R"({"nextId":0,"groups":[],"profiles":[],"selectedId":0,"currentGroupId":0})");
  EXPECT_EQ(readBack<Data>(write(empty)), empty);
}

// The node file read while it is parsed gives the records and the first
// error that reading its whole tree gives.
TEST(ProfilesJson, DocumentReadWhileParsedReadsLikeItsTree) {
  // An empty error means the text must read successfully; the loop checks that too, so a row
  // cannot pass by failing in both readers.
  struct Case {
    std::string text;
    std::string error;  // when reading fails
  };
  // Error precedence follows the order in which fields are read, not their order in the text: a
  // bad groups entry is reported even when a bad selectedId and a bad profiles entry stand before
  // it. In the syntax row the text is 25 bytes long, so byte 26 is the point where the input ends.
  const Case cases[] = {
      {R"({"nextId":9,"groups":[{"id":1,"name":"g","url":"","profiles":[1]}],"profiles":[{"id":2,"groupId":1,)"
       R"("name":"a","type":"vless","outbound":{"type":"vless","server_port":443.0},"info":true},null,)"
       R"({"ID":3,"Name":"b","outbound":null,"unlock":[{"service":"s","status":"yes"}]}],"selectedId":2,)"
       R"("policies":[{"id":5,"name":"p"}],"selectedPolicy":5})",
       ""},
      // A damaged entry in the middle of the list.
      {R"({"profiles":[{"id":1},{"id":"2"},{"id":3,"name":7}]})",
       "json: profiles[1].id: cannot unmarshal string into an int64"},
      {R"({"profiles":[{"id":1},7]})", "json: profiles[1]: cannot unmarshal number into Profile"},
      {R"({"profiles":[{"outbound":[1]}]})", "json: profiles[0].outbound: cannot unmarshal array into an object"},
      // Fields before the list report first, fields after it later.
      {R"({"selectedId":"x","profiles":[{"id":"x"}],"groups":[{"id":"x"}]})",
       "json: groups[0].id: cannot unmarshal string into an int64"},
      {R"({"selectedId":"x","profiles":[{"id":"x"}]})", "json: profiles[0].id: cannot unmarshal string into an int64"},
      {R"({"selectedId":"x","profiles":[{"id":1}]})", "json: selectedId: cannot unmarshal string into an int64"},
      // Keys in other cases, an exact key first, then the first in byte
      // order; a repeated key, the later value.
      {R"({"Profiles":[{"id":1}],"PROFILES":[{"id":2}]})", ""},
      {R"({"Profiles":[{"id":1}],"profiles":[{"id":2}],"PROFILES":[{"id":"x"}]})", ""},
      {R"({"profiles":[{"id":"x"}],"profiles":[{"id":2}]})", ""},
      {R"({"profiles":[{"id":1}],"profiles":null})", ""},
      {R"({"profiles":[{"id":1}],"profiles":{"id":1}})", "json: profiles: cannot unmarshal object into a list"},
      {R"({"profiles":{},"profiles":[{"id":1}]})", ""},
      {R"({"profiles":[]})", ""},
      // A syntax error after a damaged entry is what the reader reports.
      {R"({"profiles":[{"id":"x"}],)", "json: invalid syntax at byte 26"},
      {R"([{"profiles":[{"id":1}]}])", "json: cannot unmarshal array into Data"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    Data streamed;
    auto st = decodeData(c.text, streamed);
    Data whole;
    auto doc = common::parseJson(c.text);
    // The reference result: the full tree is parsed first, and a parse error is carried over into
    // the same Status type so both outcomes compare alike.
    auto want = doc ? readValue(std::move(*doc), whole) : common::Status(std::unexpected(doc.error()));
    // Stops the test on a disagreement, because the lines below read error() from both results or
    // records from both.
    ASSERT_EQ(st.has_value(), want.has_value()) << c.text;
    if (!want) {
      EXPECT_EQ(st.error().message(), want.error().message()) << c.text;
      EXPECT_EQ(st.error().message(), c.error) << c.text;
      continue;
    }
    EXPECT_TRUE(c.error.empty()) << c.text;
    EXPECT_EQ(streamed, whole) << c.text;
    // Outbounds compare by value, so the written text is compared as well to catch a difference in
    // form that equality would accept.
    EXPECT_EQ(write(streamed), write(whole)) << c.text;
  }
}

TEST(Profile, Server) {
  struct Case {
    const char* name;
    json outbound;
    std::string want;
  };
  // A fractional port is cut toward zero, so 8443.9 gives 8443 and -0.5 gives 0. A port that is a
  // string, null, not finite or far out of range counts as none and leaves the host alone, without
  // brackets even for IPv6. A missing host still lets the port through, as in ":443".
  const Case cases[] = {
      {"ipv6 integer port", {{"server", "2001:db8::1"}, {"server_port", 443}}, "[2001:db8::1]:443"},
      {"ipv6 float port", {{"server", "2001:db8::1"}, {"server_port", 443.0}}, "[2001:db8::1]:443"},
      {"float truncated", {{"server", "a.com"}, {"server_port", 8443.9}}, "a.com:8443"},
      {"negative float toward zero", {{"server", "a.com"}, {"server_port", -0.5}}, "a.com:0"},
      {"string port", {{"server", "2001:db8::1"}, {"server_port", "443"}}, "2001:db8::1"},
      {"no port", {{"server", "a.com"}}, "a.com"},
      {"no server", {{"server_port", 443}}, ":443"},
      {"server not a string", {{"server", 5}, {"server_port", 80}}, ":80"},
      {"float out of range", {{"server", "a.com"}, {"server_port", 1e30}}, "a.com"},
      // Held as text, a whole float reads back as the integer the node file
      // holds: the same port before and after the store is opened again.
      {"float at int64 limit",
       {{"server", "a.com"}, {"server_port", 9223372036854775808.0}},
       "a.com:9223372036854776000"},
      {"unsigned beyond int64",
       {{"server", "a.com"}, {"server_port", std::numeric_limits<std::uint64_t>::max()}},
       "a.com:18446744073709551615"},
      {"infinite", {{"server", "a.com"}, {"server_port", std::numeric_limits<double>::infinity()}}, "a.com"},
      {"nan", {{"server", "a.com"}, {"server_port", std::nan("")}}, "a.com"},
      {"port null", {{"server", "a.com"}, {"server_port", nullptr}}, "a.com"},
  };
  for (const auto& c : cases) {
    Profile p{.outbound = outbound(c.outbound)};
    EXPECT_EQ(p.Server(), c.want) << c.name;
  }
  // With neither host nor port, not even a colon is produced.
  EXPECT_EQ(Profile{}.Server(), "");
  EXPECT_EQ(Profile{.outbound = outbound(json::array())}.Server(), "");
  // A port read back from the file as a float.
  auto v = common::parseJson(R"({"server":"1.2.3.4","server_port":8080.0})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Profile{.outbound = outbound(*v)}.Server(), "1.2.3.4:8080");
}

// Unlike Server(), the host comes back without brackets or port, and a server that is not a string
// counts as missing.
TEST(Profile, ServerHostIsTheServerTextAlone) {
  EXPECT_EQ(Profile{.outbound = outbound(json{{"server", "2001:db8::1"}, {"server_port", 443}})}.ServerHost(),
            "2001:db8::1");
  EXPECT_EQ(Profile{.outbound = outbound(json{{"server_port", 443}})}.ServerHost(), "");
  EXPECT_EQ(Profile{.outbound = outbound(json{{"server", 5}})}.ServerHost(), "");
  EXPECT_EQ(Profile{.outbound = outbound(json::array())}.ServerHost(), "");
  EXPECT_EQ(Profile{}.ServerHost(), "");
}

TEST(Profile, CopyResultsKeepsIdentityTrafficAndLocation) {
  Profile src = fullProfile();
  // The sample node leaves speed at 0, the same as the target's, so a copy that skipped it would
  // go unnoticed without this.
  src.speed = 1000;
  Profile dst{.id = 1,
              .groupId = 2,
              .name = "d",
              .type = "trojan",
              .upload = 10,
              .download = 20,
              .chain = {4},
              .country = "JP",
              .countryIp = "1.1.1.1",
              .countrySource = "server",
              .countryAt = 9};
  Profile before = dst;
  dst.CopyResults(src);
  EXPECT_EQ(dst.latency, src.latency);
  EXPECT_EQ(dst.latencyKind, src.latencyKind);
  EXPECT_EQ(dst.testedAt, src.testedAt);
  EXPECT_EQ(dst.speed, 1000);
  EXPECT_EQ(dst.speedError, src.speedError);
  EXPECT_EQ(dst.speedAt, src.speedAt);
  EXPECT_EQ(dst.unlock, src.unlock);
  EXPECT_EQ(dst.unlockAt, src.unlockAt);
  EXPECT_EQ(dst.id, before.id);
  EXPECT_EQ(dst.name, before.name);
  EXPECT_EQ(dst.type, before.type);
  // The target never had an outbound while the source does, so a copied one would show here.
  EXPECT_EQ(dst.outbound, nullptr);
  EXPECT_EQ(dst.upload, 10);
  EXPECT_EQ(dst.download, 20);
  EXPECT_EQ(dst.chain, before.chain);
  EXPECT_EQ(dst.country, "JP");
  EXPECT_EQ(dst.countryIp, "1.1.1.1");
  EXPECT_EQ(dst.countrySource, "server");
  EXPECT_EQ(dst.countryAt, 9);
}

TEST(GroupDNS, Empty) {
  EXPECT_TRUE(Empty(std::optional<GroupDNS>{}));
  EXPECT_TRUE(Empty(std::optional<GroupDNS>{GroupDNS{}}));
  EXPECT_TRUE(Empty(std::optional<GroupDNS>{GroupDNS{.hosts = {}}}));
  // A host name with no addresses still counts as an entry, so the record is not empty.
  EXPECT_FALSE(Empty(std::optional<GroupDNS>{GroupDNS{.hosts = {{"a", {}}}}}));
  EXPECT_FALSE(Empty(std::optional<GroupDNS>{GroupDNS{.remote = "1.1.1.1"}}));
  EXPECT_FALSE(GroupDNS{.resolver = "1.1.1.1"}.Empty());
}

TEST(Group, AutoResolver) {
  const GroupDNS suggested{.remote = "https://remote/dns-query", .resolver = "223.5.5.5"};
  struct Case {
    const char* name;
    std::optional<GroupDNS> dns;
    std::optional<GroupDNS> suggested;
    bool noSubDns;
    std::string want;
  };
  // The group's own DNS blocks the suggestion as soon as any part of it is set, even hosts alone.
  // Otherwise the suggested resolver is preferred, and the suggested remote is used when no
  // resolver is given.
  const Case cases[] = {
      {"suggested resolver", std::nullopt, suggested, false, "223.5.5.5"},
      {"own dns with only hosts wins", GroupDNS{.hosts = {{"a", {"1.1.1.1"}}}}, suggested, false, ""},
      {"own dns with a remote wins", GroupDNS{.remote = "x"}, suggested, false, ""},
      {"empty own dns counts as none", GroupDNS{}, suggested, false, "223.5.5.5"},
      {"turned off", std::nullopt, suggested, true, ""},
      {"only remote", std::nullopt, GroupDNS{.remote = "https://r/dns-query"}, false, "https://r/dns-query"},
      {"nothing suggested", std::nullopt, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    Group g{.dns = c.dns, .suggestedDns = c.suggested, .noSubDns = c.noSubDns};
    EXPECT_EQ(g.AutoResolver(), c.want) << c.name;
  }
}

TEST(InfoEntries, Names) {
  // The length is part of the array's type, so adding a keyword means changing it there and here.
  // A length larger than the list would leave empty entries, and an empty string is a substring of
  // every name.
  EXPECT_EQ(infoKeywords.size(), 27u);
  struct Case {
    std::string_view name;
    bool info;
  };
  // Matching is by substring after lower-casing, so "US Remaining-free" is caught by "remaining"
  // although it may name a real node. "到期" alone is not enough: it needs a colon or one of the
  // longer keywords.
  const Case cases[] = {
      {"剩余流量：100 GB", true},
      {"套餐到期：2030-01-01", true},
      {"到期：2030", true},          // full-width colon
      {"到期:2030", true},           // ASCII colon
      {"到期 2030", false},          // neither colon
      {"Expire: 2030-01-01", true},  // any letter case
      {"EXPIRATION", true},
      {"Traffic: 1GB", true},
      {"Reset In 3 days", true},
      {"官网 example.com", true},
      {"Website", true},
      {"HK 01", false},
      {"US Remaining-free", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInfoName(c.name), c.info) << c.name;
  }
}

TEST(InfoEntries, NodesAndChains) {
  Profile info{.id = 1, .name = "官网", .type = "direct"};
  Profile chain{.id = 2, .name = "官网", .type = "chain"};
  Profile plain{.id = 3, .name = "HK", .type = "vmess"};
  Profile expire{.id = 4, .name = "EXPIRE 2030", .type = "vmess"};
  EXPECT_TRUE(IsInfo(info));
  EXPECT_FALSE(IsInfo(chain));
  EXPECT_FALSE(IsInfo(plain));
  // Nodes 1 and 4 are dropped by name. Node 2 has the same name as node 1 but stays because it is
  // a chain, and the remaining nodes keep their order.
  auto kept = WithoutInfo({info, chain, plain, expire});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 2);
  EXPECT_EQ(kept[1].id, 3);
}

TEST(IDMap, LookupOfMissingIdIsZero) {
  IDMap m;
  m.Nodes[5] = 12;
  EXPECT_EQ(IDMap::lookup(m.Nodes, 5), 12);
  EXPECT_EQ(IDMap::lookup(m.Nodes, 6), 0);
  // Each kind of record has its own map, so node id 5 says nothing about policy id 5.
  EXPECT_EQ(IDMap::lookup(m.Policies, 5), 0);
  // An imported record with id 0 must not turn "none" fields into references.
  m.Nodes[0] = 13;
  EXPECT_EQ(IDMap::lookup(m.Nodes, 0), 0);
}

}  // namespace
}  // namespace corvane::store

/*
 * Runs buildDNS on whole inputs and compares the servers, rules, flags and trace it returns. Each
 * case starts from baseInput, adjusts a few settings and passes routing entries from steps()
 * together with targetTag, which decides whether an entry is blocked, direct or proxied. A case
 * that checks the trace points in.DNSTrace at a local vector before the call, and buildDNS fills
 * it. The core tries DNS rules in sequence, so the expected arrays fix the order as well as the
 * content.
 */
#include "config/dns_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "testing/result_matchers.h"

namespace corvane::config {
namespace {

using corvane::testing::Succeeded;

using common::json;
using Strings = std::vector<std::string>;

// The braces fill Entry by position. Source, scene and target are all strings, so swapping two of
// them here or in Entry would still compile and only show up as wrong expectations.
Entry entry(std::string source, std::int64_t index, std::string scene, std::string target, Matcher m) {
  return Entry{std::move(source), index, std::move(scene), std::move(target), std::move(m)};
}

// A blocking rule, a direct rule by name and geosite-cn, a proxied scene,
// and a direct rule by geoip-cn (which has no DNS rule).
std::vector<Entry> steps() {
  // The scene carries index -1 and the rules keep their own numbers, so the last rule is 3
  // although it follows the scene directly. The trace checks read these numbers back.
  return {
      entry("rule", 0, "", "block", Matcher{.suffix = {"ads.example"}}),
      entry("rule", 1, "", "direct", Matcher{.suffix = {"cn.example"}, .sets = {"geosite-cn"}}),
      entry("scene", -1, "media", "policy:7", Matcher{.domain = {"m.example"}}),
      entry("rule", 3, "", "direct", Matcher{.sets = {"geoip-cn"}}),
  };
}

// An empty tag marks a blocked target. Whatever is neither block nor direct counts as proxied, so
// "policy:7" gives "proxy" and, in rule mode, m.example goes to the remote or the fake-IP server.
std::string targetTag(std::string_view target) {
  if (target == "block") return "";
  if (target == "direct") return "direct";
  return "proxy";
}

store::Profile node(std::int64_t id, std::int64_t group) {
  store::Profile p;
  p.id = id;
  p.groupId = group;
  p.name = "n";
  p.type = "shadowsocks";
  return p;
}

// The node sits in group 5, so a case turns on the subscription's own DNS by filling
// in.GroupDNS[5]. Smart resolving is asked for from the start, and cases that don't want it change
// bypassResolve or the arguments of buildDNS.
Input baseInput(std::string mode) {
  Input in;
  in.Settings.routeMode = std::move(mode);
  in.Settings.directDns = "223.5.5.5";
  in.Settings.remoteDns = "https://dns.google/dns-query";
  in.Settings.bypassResolve = "smart";
  in.Node = node(1, 5);
  return in;
}

// Each server must carry a string tag: the loop reads through a const reference, so a missing key
// is not inserted as null, and get throws on another type.
Strings tags(const json& servers) {
  Strings out;
  for (const auto& s : servers) out.push_back(s["tag"].get<std::string>());
  return out;
}

Strings kinds(const std::vector<DNSStep>& trace) {
  Strings out;
  for (const auto& s : trace) out.push_back(s.kind);
  return out;
}

TEST(BuildDNS, DirectModeWithANode) {
  Input in = baseInput("direct");
  // Fake-IP and an exclusion are both set to show that direct mode wins over them: fakeIP comes
  // back false and no rule for "lan" appears.
  in.Settings.tunEnabled = true;
  in.Settings.tunFakeIp = true;
  in.Settings.fakeIpExclude = "lan";
  in.Settings.dnsOverrides = {store::DNSOverride{.domains = {"corp.example"}, .server = "10.0.0.53", .viaProxy = true}};
  std::vector<DNSStep> trace;
  in.DNSTrace = &trace;
  const std::vector<json> nodeServers = {R"({"type": "udp", "tag": "dns-node-1", "server": "10.1.1.1"})"_json};

  auto got = buildDNS(in, steps(), true, false, targetTag, nodeServers);
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(got->finalTag, "dns-direct");
  EXPECT_FALSE(got->fakeIP);
  EXPECT_FALSE(got->smart);
  // Direct mode creates no dns-remote. The server handed in through nodeServers lands between the
  // direct server and the overrides.
  EXPECT_EQ(tags(got->dns["servers"]), (Strings{"dns-direct", "dns-node-1", "dns-override-1"}));
  // Overrides ignore viaProxy when the run does not use the proxy.
  EXPECT_FALSE(got->dns["servers"][2].contains("detour"));
  // The override comes before the entries, so it wins for its own names. Of the four entries only
  // the blocking one leaves a rule; names of the others fall through to the final server,
  // dns-direct.
  EXPECT_EQ(got->dns["rules"], R"([
      {"domain_suffix": ["corp.example"], "server": "dns-override-1"},
      {"domain_suffix": ["ads.example"], "action": "reject"}])"_json);
  EXPECT_EQ(got->dns["final"], "dns-direct");
  EXPECT_EQ(got->dns["strategy"], "ipv4_only");

  EXPECT_EQ(kinds(trace), (Strings{"override", "entry", "final", "node"}));
  // A block step has no address, because the query is rejected and not sent to a server.
  EXPECT_EQ(trace[1], (DNSStep{.kind = "entry", .source = "rule", .index = 0, .server = "block"}));
  EXPECT_EQ(trace[2], (DNSStep{.kind = "final", .server = "direct", .addr = "223.5.5.5"}));
  // The node step has sub set when nodeServers holds a server. The fake-IP case below passes none
  // and expects it unset.
  EXPECT_EQ(trace[3], (DNSStep{.kind = "node", .server = "direct", .addr = "223.5.5.5", .sub = true}));
}

TEST(BuildDNS, GroupRemoteDnsWithBypassDirect) {
  Input in = baseInput("rule");
  in.Settings.bypassResolve = "direct";
  // The group's remote address takes the place of Settings.remoteDns, so dns.google must not
  // appear among the servers.
  in.GroupDNS[5] = store::GroupDNS{.remote = "tls://dns.sub.example"};
  std::vector<DNSStep> trace;
  in.DNSTrace = &trace;

  auto got = buildDNS(in, steps(), true, false, targetTag, {});
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(tags(got->dns["servers"]), (Strings{"dns-remote", "dns-direct"}));
  // A server given by host name needs its own name resolved before it can be dialled. dns-direct
  // does that, since asking dns-remote for its own address would go round in a circle.
  EXPECT_EQ(got->dns["servers"][0], R"({"type": "tls", "tag": "dns-remote", "server": "dns.sub.example",
                                        "detour": "proxy", "domain_resolver": "dns-direct"})"_json);
  EXPECT_EQ(got->unlisted, "dns-remote");
  EXPECT_EQ(got->finalTag, "dns-remote");
  // The geolocation set comes first, followed by the geosite sets that the entries use, here
  // geosite-cn from rule 1.
  EXPECT_EQ(got->listSets, (Strings{"geosite-geolocation-!cn", "geosite-cn"}));
  EXPECT_EQ(got->dns["rules"], R"([
      {"domain_suffix": ["ads.example"], "action": "reject"},
      {"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["cn.example"]}, {"rule_set": ["geosite-cn"]}],
       "server": "dns-direct"},
      {"domain": ["m.example"], "server": "dns-remote"}])"_json);
  EXPECT_EQ(got->dns["final"], "dns-remote");

  // Four entries give three "entry" steps, as an entry without a DNS rule leaves no step either.
  EXPECT_EQ(kinds(trace), (Strings{"entry", "entry", "entry", "final", "node"}));
  EXPECT_EQ(trace[1],
            (DNSStep{.kind = "entry", .source = "rule", .index = 1, .server = "direct", .addr = "223.5.5.5"}));
  // The scene step shows both flags: proxy because the server is dialled through the proxy, and
  // sub because its address comes from the group and not from the settings.
  const DNSStep remote{.kind = "entry",
                       .source = "scene",
                       .index = -1,
                       .scene = "media",
                       .server = "remote",
                       .addr = "tls://dns.sub.example",
                       .proxy = true,
                       .sub = true};
  EXPECT_EQ(trace[2], remote);
  EXPECT_EQ(
      trace[3],
      (DNSStep{.kind = "final", .server = "remote", .addr = "tls://dns.sub.example", .proxy = true, .sub = true}));
}

TEST(BuildDNS, GroupRemoteDnsKeepsTheGlobalServerForUnlistedNames) {
  Input in = baseInput("rule");
  in.GroupDNS[5] = store::GroupDNS{.remote = "8.8.4.4"};
  in.GroupDNS[6] = store::GroupDNS{.remote = "9.9.9.9"};  // another group's does not matter
  const std::vector<json> nodeServers = {R"({"type": "udp", "tag": "dns-sub-5", "server": "1.0.0.1"})"_json};

  auto got = buildDNS(in, steps(), true, false, targetTag, nodeServers);
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(tags(got->dns["servers"]), (Strings{"dns-remote", "dns-direct", "dns-sub-5", "dns-remote-global"}));
  EXPECT_EQ(got->dns["servers"][0]["server"], "8.8.4.4");
  EXPECT_EQ(got->dns["servers"][3]["server"], "dns.google");
  EXPECT_EQ(got->unlisted, "dns-remote-global");
  ASSERT_TRUE(got->smart);
  const json& rules = got->dns["rules"];
  // Stops the test on a wrong size, so the indexing below stays in range.
  ASSERT_EQ(rules.size(), 6u);
  // First of three rules that work as a chain. invert makes it match names outside both sets, and
  // "evaluate" asks dns-direct without settling the query. If the answer lies in geoip-cn,
  // rules[4] returns it; otherwise rules[5] asks dns-remote-global. A name in either set skips the
  // first and the last.
  EXPECT_EQ(rules[3], R"({"rule_set": ["geosite-geolocation-!cn", "geosite-cn"], "invert": true,
                          "action": "evaluate", "server": "dns-direct"})"_json);
  // match_response tests the answer fetched by the evaluate rule, so this rule has to come after
  // it.
  EXPECT_EQ(rules[4], R"({"match_response": true, "rule_set": ["geoip-cn"], "action": "respond"})"_json);
  EXPECT_EQ(rules[5], R"({"rule_set": ["geosite-geolocation-!cn", "geosite-cn"], "invert": true,
                          "server": "dns-remote-global"})"_json);

  // With "remote" the chain disappears and only the three entry rules are left, yet unlisted still
  // reports the global server.
  in.Settings.bypassResolve = "remote";
  got = buildDNS(in, steps(), true, false, targetTag, nodeServers);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->smart);
  EXPECT_EQ(got->unlisted, "dns-remote-global");
  EXPECT_EQ(got->dns["rules"].size(), 3u);
}

TEST(BuildDNS, RuleModeWithFinalDirect) {
  Input in = baseInput("rule");
  in.Settings.tunEnabled = true;
  in.Settings.tunFakeIp = true;
  std::vector<DNSStep> trace;
  in.DNSTrace = &trace;

  // The fourth argument says that unmatched traffic goes direct. finalTag still names dns-remote,
  // while dns["final"] becomes dns-direct.
  auto got = buildDNS(in, steps(), true, true, targetTag, {});
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(got->finalTag, "dns-remote");
  EXPECT_TRUE(got->fakeIP);
  EXPECT_FALSE(got->smart);
  EXPECT_EQ(got->dns["final"], "dns-direct");
  // Fake-IP is on, but unlisted names go direct here, so neither the catch-all fake-IP rule nor an
  // evaluate rule may appear. value() supplies "" for rules without an action.
  for (const auto& r : got->dns["rules"]) {
    EXPECT_NE(r, R"({"query_type": ["A", "AAAA"], "server": "dns-fakeip"})"_json);
    EXPECT_NE(r.value("action", ""), "evaluate");
  }
  EXPECT_EQ(kinds(trace), (Strings{"entry", "entry", "entry", "final", "node"}));
  EXPECT_EQ(trace[3], (DNSStep{.kind = "final", .server = "direct", .addr = "223.5.5.5"}));
}

TEST(BuildDNS, TunFakeIPWithSmartRules) {
  Input in = baseInput("rule");
  in.Settings.tunEnabled = true;
  in.Settings.tunFakeIp = true;
  in.Settings.enableIpv6 = true;
  // One usable line among a comment and blanks: ".Lan" becomes the suffix "lan" in the rule and in
  // the trace.
  in.Settings.fakeIpExclude = ".Lan\n# note\n\n";
  // The first override names a server and the second only fixed addresses, which makes it a hosts
  // entry. Hosts rules go first even though this one is second in the list.
  in.Settings.dnsOverrides = {
      store::DNSOverride{.domains = {"corp.example"}, .server = "tls://dns.corp.example", .viaProxy = true},
      store::DNSOverride{.domains = {"nas.lan"}, .ips = {"192.168.1.2"}}};
  std::vector<DNSStep> trace;
  in.DNSTrace = &trace;

  auto got = buildDNS(in, steps(), true, false, targetTag, {});
  ASSERT_THAT(got, Succeeded());
  EXPECT_TRUE(got->fakeIP);
  EXPECT_TRUE(got->smart);
  EXPECT_EQ(tags(got->dns["servers"]),
            (Strings{"dns-remote", "dns-direct", "dns-override-1", "dns-hosts", "dns-fakeip"}));
  // The detour is set because this run uses the proxy, unlike the direct mode case.
  EXPECT_EQ(got->dns["servers"][2]["detour"], "proxy");
  EXPECT_EQ(got->dns["servers"][4], R"({"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15",
                                        "inet6_range": "fc00::/18"})"_json);
  // The "lan" exclusion must precede the fake-IP rules, or those names would get fake addresses;
  // it follows the block rule, so blocked names stay rejected. Fake-IP rules take only A and AAAA.
  // An A query for an unlisted name goes to dns-direct, is answered from there if the address lies
  // in geoip-cn, and gets a fake address otherwise. Its TXT query would reach the final server.
  EXPECT_EQ(got->dns["rules"], R"([
      {"domain": ["nas.lan"], "server": "dns-hosts"},
      {"domain_suffix": ["corp.example"], "server": "dns-override-1"},
      {"domain_suffix": ["ads.example"], "action": "reject"},
      {"domain_suffix": ["lan"], "server": "dns-direct"},
      {"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["cn.example"]}, {"rule_set": ["geosite-cn"]}],
       "server": "dns-direct"},
      {"domain": ["m.example"], "query_type": ["A", "AAAA"], "server": "dns-fakeip"},
      {"rule_set": ["geosite-geolocation-!cn", "geosite-cn"], "invert": true, "action": "evaluate",
       "server": "dns-direct"},
      {"match_response": true, "rule_set": ["geoip-cn"], "action": "respond"},
      {"query_type": ["A", "AAAA"], "server": "dns-fakeip"}])"_json);
  EXPECT_EQ(got->dns["final"], "dns-remote");
  EXPECT_EQ(got->dns["strategy"], "prefer_ipv4");
  EXPECT_EQ(got->overrides.routeRules.size(), 2u);

  // The evaluate and respond rules share the single "smart" step.
  EXPECT_EQ(kinds(trace), (Strings{"hosts", "override", "entry", "fakeip-exclude", "entry", "entry", "smart", "fakeip",
                                   "final", "node"}));
  EXPECT_EQ(trace[3], (DNSStep{.kind = "fakeip-exclude", .values = {"lan"}, .server = "direct", .addr = "223.5.5.5"}));
  EXPECT_EQ(trace[5].server, "fakeip");
  EXPECT_TRUE(trace[5].addr.empty());
  EXPECT_EQ(trace[6], (DNSStep{.kind = "smart", .server = "smart", .addr = "223.5.5.5"}));
  EXPECT_EQ(trace[7], (DNSStep{.kind = "fakeip", .server = "fakeip"}));
  // otherTypes is set because the catch-all fake-IP rule has already taken the A and AAAA queries.
  EXPECT_EQ(trace[8], (DNSStep{.kind = "final",
                               .server = "remote",
                               .addr = "https://dns.google/dns-query",
                               .proxy = true,
                               .otherTypes = true}));
  EXPECT_FALSE(trace[9].sub);
}

TEST(BuildDNS, SmartNeedsResolveAndGeoipCn) {
  Input in = baseInput("rule");
  // A false third argument turns smart resolving off even though the settings ask for it and a
  // geoip-cn entry exists.
  auto noResolve = buildDNS(in, steps(), false, false, targetTag, {});
  ASSERT_TRUE(noResolve);
  EXPECT_FALSE(noResolve->smart);
  auto noGeoip = buildDNS(in, {steps()[0], steps()[1]}, true, false, targetTag, {});
  ASSERT_TRUE(noGeoip);
  EXPECT_FALSE(noGeoip->smart);
  EXPECT_EQ(noGeoip->listSets, (Strings{"geosite-geolocation-!cn", "geosite-cn"}));
  // With only the geoip-cn entry, smart is on and listSets shrinks to the geolocation set, as no
  // entry adds a geosite set.
  auto noSite = buildDNS(in, {steps()[3]}, true, false, targetTag, {});
  ASSERT_TRUE(noSite);
  EXPECT_TRUE(noSite->smart);
  EXPECT_EQ(noSite->listSets, (Strings{"geosite-geolocation-!cn"}));
}

TEST(BuildDNS, ARemoteDnsOfLocalIsNotProxied) {
  Input in = baseInput("global");
  in.Settings.remoteDns = "local";
  std::vector<DNSStep> trace;
  in.DNSTrace = &trace;
  // Without entries the first trace step is already the final one. Its proxy flag stays false,
  // matching the server object without a detour.
  auto got = buildDNS(in, {}, false, false, targetTag, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dns["servers"][0], R"({"type": "local", "tag": "dns-remote"})"_json);
  EXPECT_EQ(trace.front(), (DNSStep{.kind = "final", .server = "remote", .addr = "local"}));
}

TEST(BuildDNS, ErrorsNameTheSetting) {
  // Each case spoils one setting and expects the message to start with that setting's label, so
  // that the user knows which field to correct.
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    std::string error;
  } cases[] = {
      {"direct", [](Input& in) { in.Settings.directDns = "ftp://x"; }, "直连 DNS: 不支持的 DNS 协议 \"ftp\""},
      {"remote", [](Input& in) { in.Settings.remoteDns = "udp://"; }, "远程 DNS: 无效 DNS 地址 \"udp://\""},
      {"group", [](Input& in) { in.GroupDNS[5].remote = "ftp://x"; }, "订阅专属 DNS: 不支持的 DNS 协议 \"ftp\""},
      {"global",
       [](Input& in) {
         // The group's address is valid here, so the error can only come from the setting, which
         // is still read to serve unlisted names.
         in.GroupDNS[5].remote = "1.1.1.1";
         in.Settings.remoteDns = "ftp://x";
       },
       "远程 DNS: 不支持的 DNS 协议 \"ftp\""},
      {"override",
       [](Input& in) { in.Settings.dnsOverrides = {store::DNSOverride{.domains = {"a.b"}, .server = "ftp://x"}}; },
       "DNS 复写（a.b）: 不支持的 DNS 协议 \"ftp\""},
  };
  for (const auto& c : cases) {
    Input in = baseInput("rule");
    c.change(in);
    // The marker step shows that a failed build leaves the caller's trace as it was, with nothing
    // cleared or half written.
    std::vector<DNSStep> trace = {DNSStep{.kind = "untouched"}};
    in.DNSTrace = &trace;
    auto got = buildDNS(in, steps(), true, false, targetTag, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(kinds(trace), (Strings{"untouched"})) << c.name;
  }
  // In direct mode the remote setting is not read.
  Input in = baseInput("direct");
  in.Settings.remoteDns = "ftp://x";
  EXPECT_TRUE(buildDNS(in, steps(), true, false, targetTag, {}));
}

}  // namespace
}  // namespace corvane::config

/*
 * Tests the pieces that make up the DNS section. parseDNS turns address text into a server object,
 * remoteServer adds what dialling through the proxy needs, and cleanDomains and fakeIPExclusions
 * normalise name lists. dnsOverrides turns override entries into servers, rules and trace steps,
 * and records the names it took so that withoutOverridden can keep them out of a resolve rule.
 * Expected values are mostly complete JSON objects, so a surplus key fails a case just as a
 * missing one does.
 */
#include "config/dns.h"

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

// error is read only when want is null. In rows that succeed its empty string has no meaning.
struct ParseCase {
  std::string address;
  json want;          // the server object without its tag, or null on error
  std::string error;  // the exact error text, or "" for "any error"
};

TEST(ParseDNS, Table) {
  // Port 70000 passes because it still fits an integer, whereas the long run of nines does not and
  // fails with a port error. An empty port after the colon counts as none given.
  const ParseCase cases[] = {
      {"", R"({"type": "local"})"_json, ""},
      {"  LOCAL ", R"({"type": "local"})"_json, ""},
      {"dhcp", R"({"type": "dhcp"})"_json, ""},
      {"DHCP://AUTO", R"({"type": "dhcp"})"_json, ""},
      {"192.0.2.53", R"({"type": "udp", "server": "192.0.2.53"})"_json, ""},
      {" 192.0.2.53:5353 ", R"({"type": "udp", "server": "192.0.2.53", "server_port": 5353})"_json, ""},
      {"tls://192.0.2.53:853", R"({"type": "tls", "server": "192.0.2.53", "server_port": 853})"_json, ""},
      {"TCP://dns.example", R"({"type": "tcp", "server": "dns.example"})"_json, ""},
      {"quic://dns.example:853", R"({"type": "quic", "server": "dns.example", "server_port": 853})"_json, ""},
      {"https://dns.example/dns-query", R"({"type": "https", "server": "dns.example"})"_json, ""},
      {"https://dns.example", R"({"type": "https", "server": "dns.example"})"_json, ""},
      {"https://dns.example:8443/custom", R"({"type": "https", "server": "dns.example", "server_port": 8443,
                                              "path": "/custom"})"_json,
       ""},
      // The core's HTTP/3 type is "h3".
      {"h3://dns.example/dns-query", R"({"type": "h3", "server": "dns.example"})"_json, ""},
      {"H3://dns.example/q", R"({"type": "h3", "server": "dns.example", "path": "/q"})"_json, ""},
      // Only https and h3 carry a path.
      {"tls://dns.example/custom", R"({"type": "tls", "server": "dns.example"})"_json, ""},
      {"udp://[2001:db8::53]:53", R"({"type": "udp", "server": "2001:db8::53", "server_port": 53})"_json, ""},
      {"[2001:db8::53]", R"({"type": "udp", "server": "2001:db8::53"})"_json, ""},
      // Without brackets the text after the last colon is the port.
      {"2001:db8::53", R"({"type": "udp", "server": "2001:db8:", "server_port": 53})"_json, ""},
      // A port is taken as written, without a range check.
      {"udp://192.0.2.1:70000", R"({"type": "udp", "server": "192.0.2.1", "server_port": 70000})"_json, ""},
      {"udp://192.0.2.1:", R"({"type": "udp", "server": "192.0.2.1"})"_json, ""},
      // User information, query and fragment play no part.
      {"tls://u:p@dns.example:853/?a=1#f", R"({"type": "tls", "server": "dns.example", "server_port": 853})"_json, ""},
      {"sctp://dns.example", nullptr, "不支持的 DNS 协议 \"sctp\""},
      {"SCTP://dns.example", nullptr, "不支持的 DNS 协议 \"SCTP\""},
      {"udp://", nullptr, "无效 DNS 地址 \"udp://\""},
      {"https:///dns-query", nullptr, "无效 DNS 地址 \"https:///dns-query\""},
      {":53", nullptr, "无效 DNS 地址 \"udp://:53\""},
      // A password never reaches the message.
      {"https://u:secret@/dns-query", nullptr, "无效 DNS 地址 \"https://u:xxxxx@/dns-query\""},
      {"https://u@/dns-query", nullptr, "无效 DNS 地址 \"https://u@/dns-query\""},
      {"udp://192.0.2.1:99999999999999999999", nullptr, "无效 DNS 端口 \"99999999999999999999\""},
      // The URL reader's own error.
      {"udp://192.0.2.1:5x", nullptr, ""},
      {"dns.example:53\x7f", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto got = parseDNS(c.address, "t");
    if (c.want.is_null()) {
      ASSERT_FALSE(got) << c.address << " gave " << got->dump();
      // Rows with an empty error accept whatever text the URL reader gives, but the check after
      // this block still demands that there is some.
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error) << c.address;
      }
      EXPECT_FALSE(got.error().message().empty()) << c.address;
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << got.error().message();
    json want = c.want;
    // The table leaves the tag out, so it is added to a copy here. This also proves that parseDNS
    // stores the tag it was given.
    want["tag"] = "t";
    EXPECT_EQ(*got, want) << c.address;
  }
}

TEST(RemoteServer, DialsThroughTheProxy) {
  struct Case {
    std::string address;
    json want;
  } cases[] = {
      {"local", R"({"type": "local", "tag": "r"})"_json},
      {"", R"({"type": "local", "tag": "r"})"_json},
      {"8.8.8.8", R"({"type": "udp", "tag": "r", "server": "8.8.8.8", "detour": "proxy"})"_json},
      {"tls://[2001:db8::1]", R"({"type": "tls", "tag": "r", "server": "2001:db8::1", "detour": "proxy"})"_json},
      {"https://dns.google/dns-query", R"({"type": "https", "tag": "r", "server": "dns.google", "detour": "proxy",
                                          "domain_resolver": "dns-direct"})"_json},
      {"dhcp", R"({"type": "dhcp", "tag": "r", "detour": "proxy"})"_json},
  };
  for (const auto& c : cases) {
    auto got = remoteServer(c.address, "r");
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.want) << c.address;
  }
  // The parse error comes back without a setting's label; that prefix appears only in the errors
  // of buildDNS.
  auto bad = remoteServer("ftp://x", "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "不支持的 DNS 协议 \"ftp\"");
}

TEST(CleanDomains, TrimsLowersAndDropsRepeats) {
  // "  *.Example.COM. " is trimmed, lowered, loses "*." and its trailing dot, and so makes the
  // next entry a repeat. Inputs with nothing left, such as " . " and "*.", vanish, and a star in
  // the middle is kept.
  EXPECT_EQ(cleanDomains({"  *.Example.COM. ", "example.com", "..a.b..", "", " . ", "*.", "B.c", "b.C", "x.*.y"}),
            (Strings{"example.com", "a.b", "b.c", "x.*.y"}));
  // Only one leading "*." goes, before the dots are trimmed.
  EXPECT_EQ(cleanDomains({"*.*.a", ".*.b"}), (Strings{"*.a", "*.b"}));
}

// Looser than cleanDomains: " ..Home " loses one dot and becomes ".home", and "lan" may appear
// twice. The dot is removed before the comment test, so ".#x" turns into "#x" and is skipped.
TEST(FakeIPExclusions, OneSuffixPerLine) {
  EXPECT_EQ(fakeIPExclusions(".Lan\n# note\n\n"), (Strings{"lan"}));
  // One leading dot only, a comment after a dot, repeats kept, CR trimmed.
  EXPECT_EQ(fakeIPExclusions(" ..Home \r\n.#x\nlan\nLAN\r\n"), (Strings{".home", "lan", "lan"}));
  EXPECT_TRUE(fakeIPExclusions("").empty());
}

// "override" is special to the compiler only in a member function's declaration, so it is a valid
// function name here.
store::DNSOverride override(Strings domains, std::string server, Strings ips = {}, bool viaProxy = false,
                            bool disabled = false) {
  store::DNSOverride o;
  o.domains = std::move(domains);
  o.server = std::move(server);
  o.ips = std::move(ips);
  o.viaProxy = viaProxy;
  o.disabled = disabled;
  return o;
}

// The number in a tag is the entry's place in the user's list, counted from 1, and not its place
// in the output. The fifth entry is the second server and still gets dns-override-5.
TEST(DnsOverrides, NumbersCountDisabledAndSkippedEntries) {
  std::vector<store::DNSOverride> list = {
      override({"a.example"}, "1.1.1.1"),
      override({"b.example"}, "2.2.2.2", {}, false, true),  // disabled
      override({"  ", "*."}, "3.3.3.3"),                    // no domain left
      override({"c.example"}, "   "),                       // neither server nor addresses
      override({"D.example", "*.e.example"}, "tls://dns.example", {}, true),
  };
  auto got = dnsOverrides(list, true);
  ASSERT_THAT(got, Succeeded());
  ASSERT_EQ(got->servers.size(), 2u);
  EXPECT_EQ(got->servers[0], R"({"type": "udp", "tag": "dns-override-1", "server": "1.1.1.1"})"_json);
  EXPECT_EQ(got->servers[1], R"({"type": "tls", "tag": "dns-override-5", "server": "dns.example",
                                 "detour": "proxy", "domain_resolver": "dns-direct"})"_json);
  // servers, dnsRules, routeRules and steps line up by index here, as no entry has fixed
  // addresses. The route rule repeats the names and server tag of the DNS rule, so both use the
  // same resolver.
  EXPECT_EQ(got->dnsRules[1], R"({"domain_suffix": ["d.example", "e.example"], "server": "dns-override-5"})"_json);
  EXPECT_EQ(got->routeRules[1], R"({"domain_suffix": ["d.example", "e.example"], "action": "resolve",
                                    "server": "dns-override-5"})"_json);
  // suffixes gathers the names of all server overrides in one flat list; names with fixed
  // addresses go to hostDomains instead.
  EXPECT_EQ(got->suffixes, (Strings{"a.example", "d.example", "e.example"}));
  EXPECT_TRUE(got->hostDomains.empty());
  ASSERT_EQ(got->steps.size(), 2u);
  EXPECT_EQ(got->steps[1], (DNSStep{.kind = "override",
                                    .values = {"d.example", "e.example"},
                                    .server = "override",
                                    .addr = "tls://dns.example",
                                    .proxy = true}));
  EXPECT_FALSE(got->steps[0].proxy);
}

TEST(DnsOverrides, ViaProxyNeedsTheRunToUseTheProxy) {
  // The second argument of dnsOverrides tells whether the run uses the proxy. When false, viaProxy
  // is dropped from both server and trace, but a host name still needs domain_resolver.
  auto got = dnsOverrides({override({"a.example"}, "dns.example", {}, true)}, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->servers[0], R"({"type": "udp", "tag": "dns-override-1", "server": "dns.example",
                                 "domain_resolver": "dns-direct"})"_json);
  EXPECT_FALSE(got->steps[0].proxy);
  // A local server gets neither detour nor resolver.
  got = dnsOverrides({override({"a.example"}, "local", {}, true)}, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->servers[0], R"({"type": "local", "tag": "dns-override-1"})"_json);
}

TEST(DnsOverrides, FixedAddressesComeFirstAndMatchExactNames) {
  std::vector<store::DNSOverride> list = {
      override({"srv.example"}, "9.9.9.9"),
      override({"A.example", "b.example"}, "ignored://x", {" 10.0.0.1 ", "junk", "2001:DB8::0:1"}),
      override({"none.example"}, "8.8.8.8", {"junk"}),  // no valid address: adds nothing at all
      override({"b.example"}, "", {"10.0.0.2"}),        // replaces b's addresses
  };
  auto got = dnsOverrides(list, true);
  ASSERT_THAT(got, Succeeded());
  ASSERT_EQ(got->servers.size(), 2u);
  EXPECT_EQ(got->servers[0]["tag"], "dns-override-1");
  // All fixed addresses share one hosts server, added after the others. Addresses are trimmed and
  // normalised, so "2001:DB8::0:1" becomes "2001:db8::1". A later entry for a name replaces the
  // earlier addresses and does not add to them.
  EXPECT_EQ(got->servers[1], R"({"type": "hosts", "tag": "dns-hosts", "predefined": {
      "a.example": ["10.0.0.1", "2001:db8::1"], "b.example": ["10.0.0.2"]}})"_json);
  // The name list is not deduplicated: b.example is there once for each entry that names it, while
  // the hosts map holds it once.
  EXPECT_EQ(got->hostDomains, (Strings{"a.example", "b.example", "b.example"}));
  EXPECT_EQ(got->dnsRules.size(), 2u);
  // The hosts rule comes first although its entry is second in the list, so an exact name beats a
  // suffix rule. It uses "domain", so subdomains are not matched.
  EXPECT_EQ(got->dnsRules[0], R"({"domain": ["a.example", "b.example", "b.example"], "server": "dns-hosts"})"_json);
  EXPECT_EQ(got->routeRules[0], R"({"domain": ["a.example", "b.example", "b.example"], "action": "resolve",
                                    "server": "dns-hosts"})"_json);
  EXPECT_EQ(got->routeRules[1]["server"], "dns-override-1");
  ASSERT_EQ(got->steps.size(), 2u);
  EXPECT_EQ(got->steps[0],
            (DNSStep{.kind = "hosts", .values = {"a.example", "b.example", "b.example"}, .server = "hosts"}));
  EXPECT_EQ(got->steps[1].kind, "override");
  EXPECT_EQ(got->suffixes, (Strings{"srv.example"}));
}

TEST(DnsOverrides, AnInvalidServerFailsWithItsFirstDomain) {
  // One bad entry fails the whole call, even after a good one. The message shows the first domain
  // in its cleaned form, " *.Bad.example" as "bad.example".
  auto got = dnsOverrides({override({"ok.example"}, "1.1.1.1"), override({" *.Bad.example", "x"}, "smtp://m")}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DNS 复写（bad.example）: 不支持的 DNS 协议 \"smtp\"");
}

TEST(WithoutOverridden, NarrowsTheResolveRule) {
  const json r = R"({"rule_set": ["geosite-geolocation-!cn"], "invert": true})"_json;
  Overrides none;
  // Without overrides the condition stays flat and only gains the action. An empty server argument
  // leaves the key out.
  EXPECT_EQ(none.withoutOverridden(r, ""), R"({"rule_set": ["geosite-geolocation-!cn"], "invert": true,
                                              "action": "resolve"})"_json);
  EXPECT_EQ(none.withoutOverridden(r, "dns-direct")["server"], "dns-direct");

  Overrides some;
  some.suffixes = {"a.example"};
  some.hostDomains = {"h.example"};
  // Both parts must match: the name is outside the set, and it is not overridden. For x.a.example
  // the suffix matches, invert turns that into a miss, and the rule does not apply. Action and
  // server belong on the outer rule, since the inner ones are only conditions.
  EXPECT_EQ(some.withoutOverridden(r, "dns-remote"), R"({"type": "logical", "mode": "and", "rules": [
      {"rule_set": ["geosite-geolocation-!cn"], "invert": true},
      {"invert": true, "domain_suffix": ["a.example"], "domain": ["h.example"]}],
      "action": "resolve", "server": "dns-remote"})"_json);
  Overrides hostsOnly;
  hostsOnly.hostDomains = {"h.example"};
  json got = hostsOnly.withoutOverridden(r, "");
  // An empty suffix list leaves out its key altogether, so no empty array is written.
  EXPECT_EQ(got["rules"][1], R"({"invert": true, "domain": ["h.example"]})"_json);
  EXPECT_FALSE(got.contains("server"));
}

TEST(DNSStepJson, LeavesOutEmptyFields) {
  // result() is called on the writer as an rvalue, so each call needs a fresh one. Comparing text
  // and not parsed JSON also checks the order of the keys.
  auto write = [](const DNSStep& s) {
    common::JsonWriter w;
    writeJson(w, s);
    return *std::move(w).result();
  };
  EXPECT_EQ(write(DNSStep{.kind = "final", .server = "direct"}), R"({"kind":"final","index":0,"server":"direct"})");
  EXPECT_EQ(write(DNSStep{.kind = "entry",
                          .source = "rule",
                          .index = 3,
                          .scene = "cn",
                          .values = {"a"},
                          .server = "remote",
                          .addr = "tls://x",
                          .proxy = true,
                          .sub = true,
                          .otherTypes = true}),
            R"({"kind":"entry","source":"rule","index":3,"scene":"cn","values":["a"],"server":"remote",)"
            R"("addr":"tls://x","proxy":true,"sub":true,"otherTypes":true})");
}

}  // namespace
}  // namespace corvane::config

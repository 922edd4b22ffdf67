/*
 * Checks how Clash and sing-box documents are turned into an Extras record, and the value, address
 * and pattern helpers used on the way. Whole documents go through Parse or ParseSingBox, while
 * single steps such as addRule, clashSubDNS and dnsHost are called directly with small inputs.
 * Many tests are tables of cases whose failure message carries the input, so one failing row does
 * not hide the others. The expected values also fix the choices between dropping an entry,
 * counting it as skipped and failing the whole parse.
 */
#include "clash/extras.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::clash {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records a parse error as a test failure and still returns nullptr, so a caller that expects
// nullptr cannot pass on an error by accident. Callers that read the record have to assert it is
// set first.
ExtrasPtr parsed(const std::string& text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// Compares overrides through their JSON form, so one string fixes order, domains and flags
// together. A flag that is off or a list that is empty is absent from the text, as the expected
// strings below show.
std::string overridesJson(const std::vector<store::DNSOverride>& list) {
  common::JsonWriter w;
  w.beginArray();
  for (const auto& o : list) writeJson(w, o);
  w.endArray();
  return std::move(w).result().value();
}

// Parse of a document with only the given rules (and the providers text).
ExtrasPtr withRules(const std::vector<std::string>& rules, const std::string& providers = "") {
  // Each rule is placed in a single-quoted YAML scalar, so a rule containing a single quote would
  // break the document. The providers text must end with a newline for "rules:" to start its own
  // line.
  std::string doc = providers + "rules:\n";
  for (const auto& r : rules) doc += "  - '" + r + "'\n";
  return parsed(doc);
}

TEST(ExtrasParseTest, NothingToRead) {
  EXPECT_EQ(parsed("proxies:\n  - {name: a, type: ss, server: x, port: 1}\n"), nullptr);
  // An empty text counts as a document without extras, not as a malformed one.
  EXPECT_EQ(parsed(""), nullptr);
  // The keys are mentioned but bring nothing.
  EXPECT_EQ(parsed("proxy-groups: []\nrules:\n  - MATCH,DIRECT\nhosts: {}\n"), nullptr);
  // System, a public resolver and a dhcp entry are each unusable, so the dns block as a whole
  // leaves nothing to keep.
  EXPECT_EQ(parsed("dns:\n  nameserver: [system, 8.8.8.8, dhcp://en0]\n"), nullptr);
}

TEST(ExtrasParseTest, WrongShapesFail) {
  // Each key gets a value of the wrong kind, such as a scalar where a list belongs; the last text
  // is not valid YAML at all. The rule-providers case fails although the rule list is empty, so
  // the shape is checked even when no rule refers to a provider.
  for (const std::string doc : {"rules: DOMAIN,a,b\n", "proxy-groups: {a: b}\n", "proxy-groups: [x]\n",
                                "dns: [a]\nrules: []\n", "dns:\n  nameserver: 1.1.1.1\n", "hosts: [a]\n",
                                "rule-providers: {a: text}\nrules: []\n", "rules:\n  - [a, b]\n", "rules: [\n"}) {
    auto r = Parse(doc);
    EXPECT_FALSE(r.has_value()) << doc;
  }
}

TEST(ExtrasParseTest, TrimsThenDropsTheByteOrderMark) {
  // The mark behind leading white space still goes.
  auto r = Parse("  \n\xEF\xBB\xBFrules:\n  - DOMAIN,a.com,DIRECT\n");
  ASSERT_TRUE(r.has_value());
  // A successful result may still hold nullptr, so the pointer needs its own check before it is
  // read.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->RuleTotal, 1);
}

// Covers the tolerant side of group reading: odd field values fall back to defaults instead of
// failing the document.
TEST(ExtrasParseTest, Groups) {
  const auto x = parsed(R"(
proxy-groups:
  - {name: ' Auto ', type: url-test, proxies: [a, '', b, 3], interval: 300}
  - {name: Q, type: select, interval: '300', filter: '(?i)hk', include-all: true}
  - {name: R, type: relay, interval: 300s, include-all-proxies: 'true'}
  - {name: S, type: fallback, include-all-proxies: true, proxies: a}
  - {type: select, proxies: [a]}
  -
  - {name: 12, type: load-balance, interval: 1.0e2}
)");
  ASSERT_TRUE(x);
  // Seven entries go in and five come out: the one without a name and the null one are dropped
  // silently.
  ASSERT_EQ(x->Groups.size(), 5u);
  // The name is trimmed, the empty member is dropped and the number 3 becomes the text "3".
  EXPECT_EQ(x->Groups[0], (Group{"Auto", "url-test", {"a", "b", "3"}, "", false, 300}));
  EXPECT_EQ(x->Groups[1], (Group{"Q", "select", {}, "(?i)hk", true, 300}));
  // "300s" is not a plain number and gives 0, while the quoted '300' above is accepted. A quoted
  // 'true' is text, not a boolean, and leaves All off.
  EXPECT_EQ(x->Groups[2], (Group{"R", "relay", {}, "", false, 0}));
  // A scalar under proxies gives an empty member list; it is not taken as a single member.
  EXPECT_EQ(x->Groups[3], (Group{"S", "fallback", {}, "", true, 0}));
  EXPECT_EQ(x->Groups[4], (Group{"12", "load-balance", {}, "", false, 100}));
  EXPECT_EQ(x->RuleTotal, 0);
}

// Separates three outcomes of a line: ignored without being counted, understood, or counted and
// kept in Skipped.
TEST(ExtrasRuleTest, Lines) {
  struct Case {
    std::string line;
    std::vector<Rule> rules;  // what the line adds
    bool skipped;
    int counted;
  };
  // Catch-all lines, a blank kind and GEOIP,LAN leave no trace. Kinds match in any case; geoip and
  // geosite values are lowered, but a suffix keeps its spelling. A process path is cut to its last
  // component after "/" or "\", so "/usr/bin/curl" gives "curl", and "/usr/bin/" leaves no name
  // and is skipped. Logical rules with nested commas are skipped whole.
  const std::vector<Case> cases = {
      {"MATCH,DIRECT", {}, false, 0},
      {"FINAL,proxy", {}, false, 0},
      {" ,a,b", {}, false, 0},
      {"GEOIP,LAN,DIRECT", {}, false, 0},
      {"geoip,lan,DIRECT,no-resolve", {}, false, 0},
      {"GEOIP,CN,DIRECT", {{"geoip", "cn", "DIRECT"}}, false, 1},
      {"GEOSITE,Google, Proxy ", {{"geosite", "google", "Proxy"}}, false, 1},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", {{"cidr", "10.0.0.0/8", "DIRECT"}}, false, 1},
      {"ip-cidr6,2001:db8::/32,REJECT", {{"cidr", "2001:db8::/32", "REJECT"}}, false, 1},
      {"DOMAIN-SUFFIX,Example.COM,Proxy", {{"suffix", "Example.COM", "Proxy"}}, false, 1},
      {"DOMAIN-KEYWORD,goo,Proxy", {{"keyword", "goo", "Proxy"}}, false, 1},
      {"DOMAIN-REGEX,^a.*$,Proxy", {{"regex", "^a.*$", "Proxy"}}, false, 1},
      {"PROCESS-NAME,chrome.exe,Proxy", {{"process", "chrome.exe", "Proxy"}}, false, 1},
      {"DST-PORT,443,Proxy", {{"port", "443", "Proxy"}}, false, 1},
      {"NETWORK,udp,REJECT", {{"network", "udp", "REJECT"}}, false, 1},
      {"SRC-IP-CIDR,192.168.1.2/32,DIRECT", {{"srcip", "192.168.1.2/32", "DIRECT"}}, false, 1},
      {"SRC-IP-CIDR6,fd00::/8,DIRECT", {{"srcip", "fd00::/8", "DIRECT"}}, false, 1},
      {"DOMAIN,example", {}, true, 1},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", {}, true, 1},
      {"SUB-RULE,(NETWORK,tcp),sub", {}, true, 1},
      {"DOMAIN-WILDCARD, *.Example.?om ,Proxy", {{"regex", "^.*\\.example\\..om$", "Proxy"}}, false, 1},
      {"PROCESS-PATH,C:\\Program Files\\App\\app.exe,Proxy", {{"process", "app.exe", "Proxy"}}, false, 1},
      {"PROCESS-PATH,/usr/bin/curl,DIRECT", {{"process", "curl", "DIRECT"}}, false, 1},
      {"PROCESS-PATH,curl,DIRECT", {{"process", "curl", "DIRECT"}}, false, 1},
      {"PROCESS-PATH,/usr/bin/,DIRECT", {}, true, 1},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps the total and both lists tied to this one line.
    Extras x;
    x.addRule(c.line, nullptr);
    EXPECT_EQ(x.Rules, c.rules) << c.line;
    // The skipped text must equal the input exactly, without trimming or changed case.
    EXPECT_EQ(x.Skipped, c.skipped ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.line;
    EXPECT_EQ(x.RuleTotal, c.counted) << c.line;
  }
}

TEST(ExtrasRuleTest, RuleSets) {
  // The providers differ in one respect each: no address, an mrs list marked by format or by
  // extension alone, a foreign host path, a repository name in lower case, and a null body.
  const std::string providers = R"(rule-providers:
  remote: {type: http, behavior: domain, url: ' https://example.com/list.yaml ', path: ./a.yaml}
  local: {type: file, behavior: domain, path: ./local.yaml}
  mrs: {type: http, format: MRS, url: https://cdn.example.com/MetaCubeX/meta-rules-dat/meta/geo/geosite/cn.mrs}
  other-mrs: {type: http, format: mrs, url: https://example.com/cn.mrs}
  by-extension: {url: 'https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/raw/meta/geo/geoip/cn.MRS?v=1'}
  lower-repo: {url: 'https://example.com/metacubex/meta-rules-dat/raw/meta/geo/cn.mrs'}
  nulled:
)";
  // The last two names have no matching provider: "missing" is not defined, and "Remote" differs
  // from "remote" in case, which matters here.
  const auto x = withRules({"RULE-SET,remote,Proxy", "RULE-SET,local,DIRECT", "RULE-SET,mrs,DIRECT",
                            "RULE-SET,other-mrs,DIRECT", "RULE-SET,by-extension,DIRECT", "RULE-SET,lower-repo,DIRECT",
                            "RULE-SET,nulled,DIRECT", "RULE-SET,missing,DIRECT", "RULE-SET,Remote,DIRECT"},
                           providers);
  ASSERT_TRUE(x);
  EXPECT_EQ(
      x->Rules,
      (std::vector<Rule>{
          {"url", "https://example.com/list.yaml", "Proxy"},
          {"url", "https://cdn.example.com/MetaCubeX/meta-rules-dat/sing/geo/geosite/cn.srs", "DIRECT"},
          {"url", "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/raw/sing/geo/geoip/cn.srs?v=1", "DIRECT"},
      }));
  EXPECT_THAT(x->Skipped,
              ElementsAre("RULE-SET,local,DIRECT", "RULE-SET,other-mrs,DIRECT", "RULE-SET,lower-repo,DIRECT",
                          "RULE-SET,nulled,DIRECT", "RULE-SET,missing,DIRECT", "RULE-SET,Remote,DIRECT"));
  // Three understood rules plus six skipped ones: rule sets that cannot be used still count
  // towards the total.
  EXPECT_EQ(x->RuleTotal, 9);
}

TEST(ExtrasRuleTest, MrsToSrs) {
  const std::string base = "https://example.com/MetaCubeX/";
  struct Case {
    std::string in, out;
  };
  // Two parts of the address change together: the branch "meta" becomes "sing" and the ending
  // ".mrs" becomes ".srs". The ending matches in any case and is sought before the query or
  // fragment, so "cn.mrs?q=a.mrs" keeps its query untouched. The repository name is
  // case-sensitive, and an address lacking either part gives "".
  const std::vector<Case> cases = {
      {base + "meta-rules-dat/raw/meta/geo/geosite/cn.mrs", base + "meta-rules-dat/raw/sing/geo/geosite/cn.srs"},
      {base + "meta-rules-dat/meta/geo/geosite/cn.mrs", base + "meta-rules-dat/sing/geo/geosite/cn.srs"},
      {"https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@meta/geo/geoip/cn.mrs",
       "https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs"},
      {base + "meta-rules-dat/raw/refs/heads/meta/geo/cn.Mrs?x=1#y",
       base + "meta-rules-dat/raw/refs/heads/sing/geo/cn.srs?x=1#y"},
      {base + "meta-rules-dat/refs/heads/meta/geo/cn.mrs", base + "meta-rules-dat/refs/heads/sing/geo/cn.srs"},
      // The first listed form wins, and only its first occurrence changes.
      {base + "meta-rules-dat/meta/x/meta-rules-dat/raw/meta/cn.mrs",
       base + "meta-rules-dat/meta/x/meta-rules-dat/raw/sing/cn.srs"},
      {base + "meta-rules-dat/meta/geo/cn.yaml", ""},
      {base + "meta-rules-dat/sing/geo/cn.mrs", ""},
      {"https://example.com/metacubex/meta-rules-dat/meta/cn.mrs", ""},
      {base + "meta-rules-dat/meta/cn.mrs?q=a.mrs", base + "meta-rules-dat/sing/cn.srs?q=a.mrs"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MrsToSrs(c.in), c.out) << c.in;
}

TEST(ExtrasRuleTest, WildcardEscapesGoMetacharactersOnly) {
  // "*" turns into ".*" and "?" into ".", while a literal dot is escaped so that it cannot match
  // other characters.
  EXPECT_EQ(wildcardRegex("*.Example.?om"), "^.*\\.example\\..om$");
  // "-", "_" and "/" stay as written; the listed metacharacters are escaped.
  EXPECT_EQ(wildcardRegex(" a-b_c/d+e(f)|g[h]{i}^j$k\\ "), "^a-b_c/d\\+e\\(f\\)\\|g\\[h\\]\\{i\\}\\^j\\$k\\\\$");
  // Bytes outside ASCII pass through unchanged, so UTF-8 names survive.
  EXPECT_EQ(wildcardRegex("中文.*"), "^中文\\..*$");
}

// Follows policy entries through splitting of keys, choice of a server and merging of entries that
// share one.
TEST(ExtrasDnsTest, NameserverPolicy) {
  // A key may list several domains; "+." and "*." prefixes are removed, and geosite or rule-set
  // parts, blanks and a bare "+." give no domain. From a list the first usable server is taken, so
  // 'e.com' passes over its empty entry. Entries left without a server vanish.
  const auto x = parsed(R"(dns:
  nameserver-policy:
    'b.com, +.c.com , geosite:cn, *.d.com, ,+.': 10.0.0.1
    'a.com': [10.0.0.1, 8.8.8.8]
    'e.com': ['', 'https://dns.example/dns-query']
    'f.com': system
    'g.com': dhcp://en0
    'h.com': []
    'i.com': {a: b}
    'rule-set:x': 1.2.3.4
    'j.com': 'tls://[fd00::1]:853'
    'k.com': 'https://172.16.0.1/dns-query'
    'l.com': 'tls://172.32.0.1'
)");
  ASSERT_TRUE(x);
  // Keys in byte order: 'a.com' first, so the 10.0.0.1 override starts there.
  EXPECT_EQ(overridesJson(x->DNS),
            R"([{"domains":["a.com","b.com","c.com","d.com"],"server":"10.0.0.1","viaProxy":true},)"
            R"({"domains":["e.com"],"server":"https://dns.example/dns-query"},)"
            R"({"domains":["j.com"],"server":"tls://[fd00::1]:853","viaProxy":true},)"
            R"({"domains":["k.com"],"server":"https://172.16.0.1/dns-query","viaProxy":true},)"
            R"({"domains":["l.com"],"server":"tls://172.32.0.1"}])");
  EXPECT_FALSE(x->Hosts);
}

// One hosts mapping feeds two results with different rules: DNS overrides, which may cover
// wildcards, and the exact names in Hosts.
TEST(ExtrasDnsTest, Hosts) {
  const auto x = parsed(R"(hosts:
  '*.svc': 10.0.0.1
  'Router.LAN.': 192.168.1.1
  'name.only': other.example
  '+.multi.example': [' 1.1.1.1 ', bad, '::1', '']
  ' Spaced.Example ': 2.2.2.2
  'v6.example': 'fe80::1%eth0'
  'port:thing': 3.3.3.3
  'empty.example': []
)");
  ASSERT_TRUE(x);
  // The order follows the bytes of the original keys, so the leading space sorts before "*", "+"
  // and the letters. Overrides keep the spelling of a key, including spaces and a trailing dot,
  // apart from the wildcard prefix. Values that are not addresses are dropped, and a key left
  // without addresses disappears.
  EXPECT_EQ(overridesJson(x->DNS), R"([{"domains":[" Spaced.Example "],"ips":["2.2.2.2"]},)"
                                   R"({"domains":["svc"],"ips":["10.0.0.1"]},)"
                                   R"({"domains":["multi.example"],"ips":["1.1.1.1","::1"]},)"
                                   R"({"domains":["Router.LAN."],"ips":["192.168.1.1"]},)"
                                   R"({"domains":["port:thing"],"ips":["3.3.3.3"]},)"
                                   R"({"domains":["v6.example"],"ips":["fe80::1%eth0"]}])");
  ASSERT_TRUE(x->Hosts);
  // Here names are trimmed, lowered and freed of a trailing dot. The wildcard keys and
  // 'port:thing' are left out although they do produce overrides.
  EXPECT_EQ(*x->Hosts,
            (store::HostMap{
                {"router.lan", {"192.168.1.1"}}, {"spaced.example", {"2.2.2.2"}}, {"v6.example", {"fe80::1%eth0"}}}));

  // Server names are normalised in the same way before the lookup, and the result is keyed by the
  // normalised name.
  EXPECT_EQ(NodeHosts(x.get(), {" ROUTER.lan. ", "other", "v6.example"}),
            (store::HostMap{{"router.lan", {"192.168.1.1"}}, {"v6.example", {"fe80::1%eth0"}}}));
  // The '*.svc' entry is not an exact name, so neither "svc" nor a name below it finds an address.
  EXPECT_FALSE(NodeHosts(x.get(), {"svc", "x.svc"}));
  EXPECT_FALSE(NodeHosts(nullptr, {"router.lan"}));
  // A record without Hosts behaves like a null record.
  Extras none;
  EXPECT_FALSE(NodeHosts(&none, {"router.lan"}));
}

TEST(ExtrasDnsTest, SubscriptionDns) {
  struct Case {
    std::vector<std::string> nameserver, proxy;
    std::string remote, resolver;  // "" "" for none
  };
  const std::vector<Case> cases = {
      {{"system", "223.5.5.5", "https://dns.alidns.com/dns-query", "10.1.1.1#proxy", "10.9.9.9"}, {}, "10.1.1.1", ""},
      {{" tls://DNS.Google ", "dhcp://en0", "rcode://success", "system://", "udp://10.0.0.2:53#Proxy Group"},
       {"[2001:4860:4860::8888]:53", "quic://dns.example:853"},
       "udp://10.0.0.2:53",
       "quic://dns.example:853"},
      {{"#only a hint", ""}, {"https://1.1.1.1/dns-query", "8.8.8.8:53"}, "", ""},
      {{}, {"tcp://[fd00::53]:53"}, "", "tcp://[fd00::53]:53"},
  };
  for (const auto& c : cases) {
    const auto got = clashSubDNS(c.nameserver, c.proxy);
    // With neither address found the function must return no value, rather than a record with two
    // empty fields.
    if (c.remote.empty() && c.resolver.empty()) {
      EXPECT_FALSE(got) << c.nameserver.size();
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->remote, c.remote);
    EXPECT_EQ(got->resolver, c.resolver);
    EXPECT_TRUE(got->hosts.empty());
  }

  // The same choice made through a whole document: dns.nameserver supplies the remote server, and
  // without a proxy list the resolver stays empty.
  const auto x = parsed("dns:\n  nameserver: [system, 8.8.8.8, 10.1.1.1#proxy]\n");
  ASSERT_TRUE(x && x->SubDNS);
  EXPECT_EQ(x->SubDNS->remote, "10.1.1.1");
  EXPECT_EQ(x->SubDNS->resolver, "");
}

// dnsHost has to tell a port from the colons inside an IPv6 literal, so brackets, scheme, port and
// path are tried in combination.
TEST(ExtrasDnsTest, HostsOfServers) {
  EXPECT_EQ(dnsHost("https://[2001:db8::1]:443/dns-query"), "2001:db8::1");
  EXPECT_EQ(dnsHost("tls://dns.example:853"), "dns.example");
  EXPECT_EQ(dnsHost("[2001:db8::1]:53"), "2001:db8::1");
  EXPECT_EQ(dnsHost("1.2.3.4:53"), "1.2.3.4");
  EXPECT_EQ(dnsHost("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(dnsHost("1.2.3.4"), "1.2.3.4");
  EXPECT_TRUE(privateServer("192.168.0.1"));
  EXPECT_TRUE(privateServer("https://[fc00::1]:443/q"));
  EXPECT_TRUE(privateServer("10.0.0.1:53"));
  // A host name is not private whatever it might resolve to; the test is on address literals.
  EXPECT_FALSE(privateServer("dns.lan"));
  EXPECT_FALSE(privateServer("8.8.8.8"));
  // Loopback does not count as a private range here.
  EXPECT_FALSE(privateServer("tls://127.0.0.1"));
  EXPECT_TRUE(isPublicResolver("dns.google"));
  EXPECT_FALSE(isPublicResolver("DNS.GOOGLE"));  // callers lower-case
}

// Both server formats must lead to the same choice: the first usable server with a proxy detour
// becomes remote, and the first without a detour, or with "direct", becomes resolver.
TEST(ExtrasSingBoxTest, OldAndNewServerFormats) {
  struct Case {
    std::string doc;
    std::string remote, resolver;  // both "" for none
  };
  // In the newer format an https server without a path gets "/dns-query", a port of 0 is left out,
  // and an IPv6 host is bracketed when a port follows. Key names match in any case. A null list
  // element is tolerated, but a text element voids the whole list, even with a usable server
  // before it.
  const std::vector<Case> cases = {
      // Older format: "address".
      {R"({"dns": {"servers": [
          {"tag": "local", "address": "local"},
          {"tag": "g", "address": "tls://8.8.8.8", "detour": "proxy"},
          {"tag": "r", "address": "https://dns.example/dns-query", "detour": "proxy"},
          {"tag": "d", "address": "223.5.5.5", "detour": "direct"},
          {"tag": "d2", "address": "10.0.0.53", "detour": "direct"},
          {"tag": "f", "address": "fakeip"},
          {"tag": "h", "address": "dhcp://auto"},
          {"tag": "x", "address": "rcode://refused"},
          {"tag": "r2", "address": "tls://10.9.9.9", "detour": "proxy"}]}})",
       "https://dns.example/dns-query", "10.0.0.53"},
      // Newer format: "type", "server", "server_port", "path".
      {R"({"dns": {"servers": [
          {"type": "https", "server": "10.2.0.1"},
          {"type": "tls", "server": "dns.example", "server_port": 853, "detour": "proxy"},
          {"type": "h3", "server": "1.1.1.1"},
          {"type": "local"}, {"type": "fakeip", "tag": "fake"}, {"type": "hosts"}]}})",
       "tls://dns.example:853", "https://10.2.0.1/dns-query"},
      {R"({"DNS": {"Servers": [
          {"type": "udp", "server": "fd00::53", "server_port": "53", "detour": "p"},
          {"server": "10.0.0.1", "server_port": 0},
          null]}})",
       "[fd00::53]:53", "10.0.0.1"},
      {R"({"dns": {"servers": [{"type": "quic", "server": "q.example", "detour": "p"},
          {"type": "https", "server": "h.example", "server_port": 8443, "path": "/q"}]}})",
       "quic://q.example", "https://h.example:8443/q"},
      {R"({"dns": {"servers": [{"address": "8.8.8.8"}, {"type": "https", "server": "dns.google"}]}})", "", ""},
      {R"({"dns": {"servers": [{"address": "10.0.0.1"}, "text"]}})", "", ""},
      {R"({"dns": {"servers": {"address": "10.0.0.1"}}})", "", ""},
      {R"({"dns": []})", "", ""},
      {R"({"outbounds": []})", "", ""},
      {"not json", "", ""},
      {"\xEF\xBB\xBF {\"dns\": {\"servers\": [{\"address\": \"10.0.0.1\", \"detour\": \"p\"}]}}", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    const ExtrasPtr x = ParseSingBox(c.doc);
    if (c.remote.empty() && c.resolver.empty()) {
      // Unreadable JSON and a document without usable servers look the same to the caller, as
      // there is no error result here.
      EXPECT_EQ(x, nullptr) << c.doc;
      continue;
    }
    ASSERT_TRUE(x) << c.doc;
    ASSERT_TRUE(x->SubDNS);
    EXPECT_EQ(x->SubDNS->remote, c.remote) << c.doc;
    EXPECT_EQ(x->SubDNS->resolver, c.resolver) << c.doc;
    // A sing-box document must not fill the fields that belong to Clash documents.
    EXPECT_TRUE(x->Groups.empty() && x->Rules.empty() && x->DNS.empty() && !x->Hosts);
  }
}

// The YAML and JSON overloads have to print equal values alike, since the results are compared and
// stored as text.
TEST(ExtrasValueTest, StrForms) {
  auto tree = common::yaml::parse("{a: ' x ', b: 0x1F, c: True, d: 1.5e1, e: ~, f: [a, 1], g: 18446744073709551615}");
  ASSERT_TRUE(tree);
  const auto& m = **tree;
  // Numbers are printed by value, not as written: 0x1F gives "31" and 1.5e1 gives "15". The value
  // under "g" is 2^64 - 1, beyond the signed 64-bit range, and must not wrap or lose digits.
  EXPECT_EQ(str(m.find("a")), "x");
  EXPECT_EQ(str(m.find("b")), "31");
  EXPECT_EQ(str(m.find("c")), "true");
  EXPECT_EQ(str(m.find("d")), "15");
  EXPECT_EQ(str(m.find("e")), "");
  EXPECT_EQ(str(m.find("f")), "[a 1]");
  EXPECT_EQ(str(m.find("g")), "18446744073709551615");
  EXPECT_EQ(str(m.find("missing")), "");
  // A scalar is not promoted to a list of one element.
  EXPECT_THAT(strs(m.find("a")), IsEmpty());
  EXPECT_THAT(strs(m.find("f")), ElementsAre("a", "1"));

  const common::json j =
      common::json::parse(R"({"n": 53, "f": 53.0, "s": " t ", "b": false, "l": [1, "x"], "o": {"k": 2}})");
  EXPECT_EQ(str(&j["n"]), "53");
  // A float with a whole value prints without a fraction, so a port written as 53.0 still reads
  // "53".
  EXPECT_EQ(str(&j["f"]), "53");
  EXPECT_EQ(str(&j["s"]), "t");
  EXPECT_EQ(str(&j["b"]), "false");
  EXPECT_EQ(str(&j["l"]), "[1 x]");
  EXPECT_EQ(str(&j["o"]), "map[k:2]");
}

}  // namespace
}  // namespace corvane::clash

/*
 * Pins down the routing vocabulary with tables of inputs and expected results, covering value
 * normalisation, rule text parsing, target strings and the JSON form of rules, scenes and DNS
 * overrides. Parsing and normalising are tested apart because a parsed value comes back as it was
 * typed. The JSON tests compare the exact text that compact returns, so key order, escaping and
 * left-out keys are all fixed here. The tests share no state and can run in any order.
 */
#include "store/routing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/json_fields.h"

namespace corvane::store {

using common::field;
using common::toJsonText;
namespace {

using common::json;

// A failed write is recorded with its message but does not stop the test. The empty string
// returned then also fails the caller's comparison or parse.
std::string compact(const auto& v) {
  auto text = toJsonText(v);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

TEST(NormalizeValue, Table) {
  struct Case {
    std::string_view kind;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      // ports: ":" as "-", each side trimmed and read as Atoi reads it
      {"port", "80", "80"},
      {"port", " 8000 : 8080 ", "8000-8080"},
      {"port", "8000-8080", "8000-8080"},
      {"port", "443-443", "443"},
      {"port", "+80", "80"},
      {"port", "080", "80"},
      {"port", "1-65535", "1-65535"},
      {"port", "90-80", ""},
      {"port", "0", ""},
      {"port", "70000", ""},
      {"port", "65536", ""},
      {"port", "1-2-3", ""},
      {"port", "-80", ""},
      {"port", "80-", ""},
      {"port", "http", ""},
      {"port", "", ""},
      {"port", "99999999999999999999", ""},
      // suffix: lower-cased, one leading dot removed
      {"suffix", ".Example.COM", "example.com"},
      {"suffix", "..a.com", ".a.com"},
      {"suffix", ".", ""},
      {"suffix", "  Foo.Bar  ", "foo.bar"},
      // cidr and srcip: bare addresses get a prefix length, typed prefixes stay
      {"cidr", "1.2.3.4", "1.2.3.4/32"},
      {"cidr", "2001:db8::1", "2001:db8::1/128"},
      {"cidr", "::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
      {"cidr", "10.0.0.1/8", "10.0.0.1/8"},
      {"cidr", " 10.0.0.0/8 ", "10.0.0.0/8"},
      {"cidr", "10.0.0.0/33", ""},
      {"cidr", "2001:db8::/129", ""},
      {"cidr", "fe80::1%eth0", ""},
      {"cidr", "example.com", ""},
      {"cidr", "", ""},
      {"srcip", "192.168.1.1", "192.168.1.1/32"},
      {"srcip", "fd00::/8", "fd00::/8"},
      // url: http(s) with a host, kept as written
      {"url", "https://example.com/list.srs", "https://example.com/list.srs"},
      {"url", " HTTP://Example.com/a ", "HTTP://Example.com/a"},
      {"url", "ftp://example.com/a", ""},
      {"url", "https://", ""},
      {"url", "https:///list.srs", ""},
      {"url", "https://:443/list.srs", ""},
      {"url", "example.com/list.srs", ""},
      // lower-cased kinds
      {"domain", "Example.COM", "example.com"},
      {"geosite", "GEOLOCATION-CN", "geolocation-cn"},
      {"geoip", " CN ", "cn"},
      {"keyword", "ÄPFEL", "äpfel"},
      {"network", "TCP", "tcp"},
      {"network", " udp ", "udp"},
      {"network", "icmp", ""},
      // everything else is only trimmed
      {"process", "  Steam.exe ", "Steam.exe"},
      {"regex", "^A.*\\.com$", "^A.*\\.com$"},
      {"package", "com.Example.App", "com.Example.App"},
  };
  // One EXPECT serves the whole table, so kind and input go into the message to tell which row
  // failed; the remaining rows still run.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeValue(c.kind, c.in), c.want) << c.kind << " " << c.in;
  }
}

TEST(CleanValues, DropsEmptyAndRepeatsAfterNormalising) {
  EXPECT_EQ(cleanValues("domain", {"Example.com", "example.COM", ""}), std::vector<std::string>{"example.com"});
  // "080" normalises to "80" and "443-443" to "443", so both count as repeats, while "0" is no
  // valid port and is dropped. Comparing the raw texts would have kept all but the last two steps
  // of that: "080" and "443-443" differ from the others as written.
  EXPECT_EQ(cleanValues("port", {"443", "80", "080", "0", "443-443"}), (std::vector<std::string>{"443", "80"}));
  // The first occurrence decides the position: "B.com" repeats "b.com", which came from ".b.com",
  // so "b.com" stays ahead of "a.com".
  EXPECT_EQ(cleanValues("suffix", {".b.com", "a.com", "B.com"}), (std::vector<std::string>{"b.com", "a.com"}));
  EXPECT_TRUE(cleanValues("cidr", {"nope", " "}).empty());
  EXPECT_TRUE(cleanValues("domain", {}).empty());
}

// Values are expected trimmed but otherwise untouched: "Example.com" keeps its capital and
// ".a.com" its dot, which NormalizeValue would change. Only the first colon separates the prefix,
// so "regexp:^a:b$" gives the value "^a:b$". An unknown prefix does not always mean refusal:
// "example.com:443" is taken whole as a suffix, while "foo:bar" is refused.
TEST(ParseRuleValue, Table) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view kind;
    std::string_view value;
  };
  const Case cases[] = {
      {"domain:Example.com", true, "domain", "Example.com"},
      {"  DOMAIN_SUFFIX : .a.com  ", true, "suffix", ".a.com"},
      {"full:a.com", true, "domain", "a.com"},
      {"port:443", true, "port", "443"},
      {"dst_port:80-90", true, "port", "80-90"},
      {"app:com.example", true, "package", "com.example"},
      {"ip:1.2.3.4", true, "cidr", "1.2.3.4"},
      {"src_ip:10.0.0.0/8", true, "srcip", "10.0.0.0/8"},
      {"regexp:^a:b$", true, "regex", "^a:b$"},
      {"geosite:cn", true, "geosite", "cn"},
      // bare values
      {"example.com", true, "suffix", "example.com"},
      {"10.0.0.0/8", true, "cidr", "10.0.0.0/8"},
      {"1.2.3.4", true, "cidr", "1.2.3.4"},
      {"2001:db8::1", true, "cidr", "2001:db8::1"},
      {"2001:db8::/32", true, "cidr", "2001:db8::/32"},
      {"example.com:443", true, "suffix", "example.com:443"},
      {"http://x.com/a", true, "suffix", "http://x.com/a"},
      // two words joined by a colon are refused
      {"foo:bar", false, "", ""},
      {"proxy:", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseRuleValue(c.line);
    EXPECT_EQ(got.ok, c.ok) << c.line;
    // For a refused line only ok is fixed; the kind and value it comes back with are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
  }
}

// Ties the alias table to the parser, so an alias added to one but not honoured by the other shows
// up here.
TEST(KindAliases, EveryAliasGivesAPlainKind) {
  EXPECT_EQ(kindAliases.size(), 25u);
  for (const auto& [alias, kind] : kindAliases) {
    EXPECT_TRUE(isPlainKind(kind)) << alias;
    // "v" is neither a port nor an address, yet "port:v" and "ip:v" must parse. ParseRuleValue
    // settles the kind only, and validity is left to NormalizeValue.
    auto parsed = ParseRuleValue(std::string(alias) + ":v");
    EXPECT_TRUE(parsed.ok) << alias;
    EXPECT_EQ(parsed.kind, kind) << alias;
  }
  // "url" is the one item kind that is not also a plain kind, and "set" is not an item kind, so
  // sets cannot be nested.
  EXPECT_TRUE(isItemKind("url"));
  EXPECT_FALSE(isPlainKind("url"));
  EXPECT_FALSE(isItemKind("set"));
}

// Both readers run on each text, so a row also proves that the other reader answers 0. Zero
// therefore means "no such target", while negative ids such as "policy:-3" are real ids. The
// prefix is matched with its case, and a number too large for 64 bits gives the limit instead of
// 0.
TEST(Targets, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view text;
    std::int64_t policy;
    std::int64_t node;
  };
  const Case cases[] = {
      {"policy:7", 7, 0},
      {"policy:-3", -3, 0},
      {"policy:+7", 7, 0},
      {"policy:", 0, 0},
      {"policy", 0, 0},
      {"policy:abc", 0, 0},
      {"policy: 5", 0, 0},
      {"policy:0x10", 0, 0},
      {"policy:1_000", 0, 0},
      {"Policy:5", 0, 0},
      {"policy:99999999999999999999", kMax, 0},
      {"policy:-99999999999999999999", kMin, 0},
      {"node:12", 0, 12},
      {"node:", 0, 0},
      {"node", 0, 0},
      {"node:-1", 0, -1},
      {"node:99999999999999999999", 0, kMax},
      {"direct", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetPolicy(c.text), c.policy) << c.text;
    EXPECT_EQ(TargetNode(c.text), c.node) << c.text;
  }
  EXPECT_EQ(PolicyTarget(5), "policy:5");
  EXPECT_EQ(NodeTarget(42), "node:42");
  // The extreme ids must survive being written and read back. They are also the values that
  // out-of-range text gives, so this checks that they work as ordinary ids too.
  EXPECT_EQ(TargetPolicy(PolicyTarget(kMax)), kMax);
  EXPECT_EQ(TargetNode(NodeTarget(kMin)), kMin);
}

TEST(Rule, KindsAndEmpty) {
  Rule ads{.kind = "ads"};
  Rule scene{.kind = "scene", .values = {"cn"}};
  // Two items with kinds but no values still make an empty set: Empty looks at the items' values,
  // not at how many items there are.
  Rule set{.kind = "set", .items = {{"domain", {}}, {"url", {}}}};
  Rule plain{.kind = "domain"};
  EXPECT_TRUE(ads.IsStep());
  EXPECT_TRUE(scene.IsStep());
  EXPECT_FALSE(set.IsStep());
  EXPECT_TRUE(set.IsSet());
  EXPECT_FALSE(plain.IsSet());

  EXPECT_FALSE(ads.Empty());
  EXPECT_TRUE(set.Empty());
  EXPECT_TRUE(plain.Empty());
  // One value in one item is enough, even though the first item stays empty.
  set.items[1].values = {"https://example.com/a.srs"};
  EXPECT_FALSE(set.Empty());
  // A set rule's own values do not count.
  Rule setWithValues{.kind = "set", .values = {"x"}};
  EXPECT_TRUE(setWithValues.Empty());
  plain.values = {"a.com"};
  EXPECT_FALSE(plain.Empty());
}

TEST(RoutingJson, WritesFieldsInOrderWithOmissions) {
  // kind, values and target are written even when empty, here "values":[]; the other keys of a
  // rule appear only once they differ from their defaults.
  EXPECT_EQ(compact(Rule{.kind = "suffix", .target = "direct"}), R"({"kind":"suffix","values":[],"target":"direct"})");
  Rule full{.kind = "set",
            .values = {},
            .target = "policy:3",
            .disabled = true,
            .app = "steam",
            .name = "A<B>&C",
            .items = {{"domain", {"a.com"}}, {"url", {}}},
            .from = 9};
  EXPECT_EQ(compact(full), R"({"kind":"set","values":[],"target":"policy:3","disabled":true,"app":"steam",)"
                           R"("name":"A\u003cB\u003e\u0026C","items":[{"kind":"domain","values":["a.com"]},)"
                           R"({"kind":"url","values":[]}],"from":9})");
  EXPECT_EQ(compact(Scene{.id = "cn"}), R"({"id":"cn","enabled":false,"target":""})");
  // Only domains is written for a default override, unlike a scene, which writes all its keys.
  EXPECT_EQ(compact(DNSOverride{}), R"({"domains":[]})");
  EXPECT_EQ(compact(DNSOverride{.domains = {"a.com"},
                                .server = "https://1.1.1.1/dns-query",
                                .viaProxy = true,
                                .ips = {"1.2.3.4"},
                                .disabled = true,
                                .from = -2}),
            R"({"domains":["a.com"],"server":"https://1.1.1.1/dns-query","viaProxy":true,"ips":["1.2.3.4"],)"
            R"("disabled":true,"from":-2})");
}

// Every field of the three records is set to something other than its default. A field left out by
// the writer or the reader would then come back as the default and break the equality.
TEST(RoutingJson, RoundTrip) {
  Rule rule{.kind = "set",
            .values = {"x"},
            .target = "node:4",
            .disabled = true,
            .app = "a",
            .name = "n",
            .items = {{"port", {"80", "443"}}},
            .from = 2};
  Scene scene{.id = "ai", .enabled = true, .target = "policy:1"};
  DNSOverride ov{
      .domains = {"a.com"}, .server = "udp://1.1.1.1", .viaProxy = true, .ips = {"::1"}, .disabled = true, .from = 3};
  // An ASSERT in this lambda leaves only the lambda, so a failure with one record does not keep
  // the next ones from being checked.
  auto check = [](const auto& want) {
    auto parsed = common::parseJson(compact(want));
    ASSERT_TRUE(parsed.has_value());
    // The type of want is a reference to const, and decay_t strips both to give a fresh record
    // that readValue can fill.
    std::decay_t<decltype(want)> got{};
    ASSERT_TRUE(readValue(*parsed, got).has_value());
    EXPECT_EQ(got, want);
  };
  check(rule);
  check(scene);
  check(ov);
}

TEST(RoutingJson, ReadingRules) {
  // Keys match without regard to case, unknown keys are ignored, absent keys
  // leave the field, null empties a list.
  Rule r{.kind = "domain", .values = {"old"}, .target = "direct", .name = "keep"};
  auto v = common::parseJson(R"({"KIND":"suffix","Values":null,"target":"block","extra":1})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(readValue(*v, r).has_value());
  EXPECT_EQ(r.kind, "suffix");
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.target, "block");
  EXPECT_EQ(r.name, "keep");

  // Each text is well-formed JSON of the wrong shape, so parsing must succeed and readValue must
  // refuse it. The cases are a number for a string, a string for a list, a fraction for an
  // integer, a number for an item, and an array or string in place of the object.
  for (const char* bad :
       {R"({"kind":1})", R"({"values":"a"})", R"({"from":1.5})", R"({"items":[1]})", R"([])", R"("rule")"}) {
    Rule x;
    auto b = common::parseJson(bad);
    ASSERT_TRUE(b.has_value()) << bad;
    EXPECT_FALSE(readValue(*b, x).has_value()) << bad;
  }

  // The list starts with an entry so that null is seen to clear it, not merely to leave it alone.
  std::vector<Rule> list{Rule{.kind = "ads"}};
  auto n = common::parseJson("null");
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE(common::readValue(*n, list).has_value());
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace corvane::store

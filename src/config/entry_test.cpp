/*
 * Pins the exact JSON and tag text that routing steps turn into. Matchers are filled through add,
 * or directly for package names, and their route and DNS rules are compared as whole JSON values.
 * Step tags are checked when written, when read and in a round trip, and setField on plain and
 * nested rules. The tests share no state, so their order does not matter, and the table loops
 * print the row's name or tag when a check fails.
 */
#include "config/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::config {
namespace {

using common::json;
using Strings = std::vector<std::string>;

// Goes through add rather than filling a list, so the kind's own conversion applies. A kind that
// add ignores would leave the matcher empty.
Matcher with(std::string_view kind, Strings values) {
  Matcher m;
  m.add(kind, values);
  return m;
}

TEST(RouteRule, Shapes) {
  struct Case {
    std::string name;
    Matcher m;
    json want;  // null: no rule
  };
  // Two lists that are separate conditions: the geoip value is stored as the tag "geoip-cn", so
  // the rule becomes a logical "or" of a rule_set part and a port part.
  Matcher setItems;
  setItems.add("geoip", {"cn"});
  setItems.add("port", {"443"});
  // Five lists that share one condition, so the expected rule is a single object without the
  // logical wrapper.
  Matcher names;
  names.add("domain", {"a.com"});
  names.add("suffix", {"b.com"});
  names.add("keyword", {"kw"});
  names.add("regex", {"^x$"});
  names.add("cidr", {"10.0.0.0/8"});
  // Copied before more is added, so names keeps only its five lists. The values "80" and "1-2"
  // land in different conditions, which makes eight in total.
  Matcher all = names;
  all.add("geosite", {"google"});
  all.add("process", {"a.exe"});
  // Set directly because add puts nothing in this list.
  all.pkg = {"com.a"};
  all.add("port", {"80", "1-2"});
  all.add("network", {"tcp"});
  all.add("srcip", {"192.168.0.0/16"});

  // A braced JSON list becomes an object when every element is a pair starting with a string, and
  // an array otherwise: {{"port", {443}}} is an object holding an array. Keep the brace depth when
  // adding rows, or the expected value changes type.
  const Case cases[] = {
      {"empty", Matcher{}, nullptr},
      {"set with geoip and port",
       setItems,
       {{"type", "logical"}, {"mode", "or"}, {"rules", {{{"rule_set", {"geoip-cn"}}}, {{"port", {443}}}}}}},
      {"ports, ranges and an unreadable value",
       with("port", {"80", "1000-2000", "x80"}),
       {{"type", "logical"}, {"mode", "or"}, {"rules", {{{"port", {80}}}, {{"port_range", {"1000:2000"}}}}}}},
      {"a port read as Atoi reads it", with("port", {"+8080", "08", "99999"}), {{"port", {8080, 8, 99999}}}},
      {"ranges split at the first dash", with("port", {"1-2-3", "-5"}), {{"port_range", {"1:2-3", ":5"}}}},
      {"only unreadable ports: nothing", with("port", {"x", ""}), nullptr},
      {"process", with("process", {"a.exe", "b"}), {{"process_name", {"a.exe", "b"}}}},
      {"names and addresses in one condition",
       names,
       {{"domain", {"a.com"}},
        {"domain_suffix", {"b.com"}},
        {"domain_keyword", {"kw"}},
        {"domain_regex", {"^x$"}},
        {"ip_cidr", {"10.0.0.0/8"}}}},
      {"every condition in order",
       all,
       {{"type", "logical"},
        {"mode", "or"},
        {"rules",
         {{{"domain", {"a.com"}},
           {"domain_suffix", {"b.com"}},
           {"domain_keyword", {"kw"}},
           {"domain_regex", {"^x$"}},
           {"ip_cidr", {"10.0.0.0/8"}}},
          {{"rule_set", {"geosite-google"}}},
          {{"process_name", {"a.exe"}}},
          {{"package_name", {"com.a"}}},
          {{"port", {80}}},
          {{"port_range", {"1:2"}}},
          {{"network", {"tcp"}}},
          {{"source_ip_cidr", {"192.168.0.0/16"}}}}}}},
      {"package only", Matcher{.pkg = {"com.a"}}, {{"package_name", {"com.a"}}}},
  };
  for (const auto& c : cases) {
    auto got = c.m.routeRule();
    if (c.want.is_null()) {
      // The message is evaluated only when the check fails, and then got holds a value to dump.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->dump();
    } else {
      // Has to stop the test here, since the next line dereferences got.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name << ": " << got->dump();
    }
  }
}

// JSON equality treats 443 and 443.0 as equal, so the comparisons in Shapes would not notice a
// port stored as a floating-point number. The stored type is checked on its own here.
TEST(RouteRule, PortsAreIntegers) {
  auto r = with("port", {"443"}).routeRule();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)["port"][0].is_number_integer());
  EXPECT_EQ((*r)["port"][0].get<std::int64_t>(), 443);
}

TEST(DnsRule, Shapes) {
  // None of these five kinds gives a DNS condition. Two of them, geoip and url, do fill the
  // rule-set list, so a filled list alone must not produce a rule.
  Matcher addressOnly;
  addressOnly.add("geoip", {"cn"});
  addressOnly.add("url", {"abc"});
  addressOnly.add("cidr", {"1.0.0.0/8"});
  addressOnly.add("port", {"53"});
  addressOnly.add("process", {"a.exe"});
  EXPECT_FALSE(addressOnly.dnsRule().has_value());

  // The copy still carries the geoip and url tags, so the expected rule_set also proves that only
  // "geosite-" tags are picked out of the mixed list.
  Matcher mixed = addressOnly;
  mixed.add("geosite", {"cn", "google"});
  // value_or turns a missing rule into JSON null, so the comparison fails with a readable message
  // instead of reading an empty optional.
  EXPECT_EQ(mixed.dnsRule().value_or(nullptr), (json{{"rule_set", {"geosite-cn", "geosite-google"}}}));

  // With names present there are two conditions and the logical form is needed. The name condition
  // comes first, although the tags were added earlier.
  mixed.add("suffix", {"a.com"});
  mixed.add("domain", {"b.com"});
  EXPECT_EQ(mixed.dnsRule().value_or(nullptr), (json{{"type", "logical"},
                                                     {"mode", "or"},
                                                     {"rules",
                                                      {{{"domain", {"b.com"}}, {"domain_suffix", {"a.com"}}},
                                                       {{"rule_set", {"geosite-cn", "geosite-google"}}}}}}));

  EXPECT_EQ(with("keyword", {"k"}).dnsRule().value_or(nullptr), (json{{"domain_keyword", {"k"}}}));
  EXPECT_FALSE(Matcher{}.dnsRule().has_value());
}

TEST(StepTag, Forms) {
  Entry rule{.source = "rule", .index = 3};
  EXPECT_EQ(StepTag(rule), "tvk-step:rule:3");
  Entry ads{.source = "ads", .index = -1};
  EXPECT_EQ(StepTag(ads), "tvk-step:ads:-1");
  // A scene's tag comes from its id alone: index -1 here and index 7 below leave no trace in the
  // text.
  Entry sceneAppended{.source = "scene", .index = -1, .scene = "ai"};
  EXPECT_EQ(StepTag(sceneAppended), "tvk-step:scene:ai");
  Entry scenePlaced{.source = "scene", .index = 7, .scene = "cn"};
  EXPECT_EQ(StepTag(scenePlaced), "tvk-step:scene:cn");
}

TEST(ParseStepTag, Table) {
  struct Case {
    std::string_view tag;
    std::string kind;
    std::int64_t index;
    std::string scene;
    bool ok;
  };
  // The index limits sit at the edge of 64 bits: 9223372036854775807 reads, one more fails. A
  // failed index still reports "rule", while "tvk-step:rule" without its second colon reports no
  // kind. A scene id is everything after its prefix, so "a:b" stays whole, and an empty id counts
  // as read.
  const Case cases[] = {
      {"tvk-step:rule:3", "rule", 3, "", true},
      {"tvk-step:rule:0", "rule", 0, "", true},
      {"tvk-step:rule:+3", "rule", 3, "", true},
      {"tvk-step:rule:-1", "rule", -1, "", true},
      {"tvk-step:rule:007", "rule", 7, "", true},
      {"tvk-step:rule:9223372036854775807", "rule", 9223372036854775807, "", true},
      {"tvk-step:rule:x", "rule", 0, "", false},
      {"tvk-step:rule:", "rule", 0, "", false},
      {"tvk-step:rule: 3", "rule", 0, "", false},
      {"tvk-step:rule:3:4", "rule", 0, "", false},
      {"tvk-step:rule:9223372036854775808", "rule", 0, "", false},
      {"tvk-step:rule:0x10", "rule", 0, "", false},
      {"tvk-step:scene:ai", "scene", -1, "ai", true},
      {"tvk-step:scene:", "scene", -1, "", true},
      {"tvk-step:scene:a:b", "scene", -1, "a:b", true},
      {"tvk-step:ads:-1", "", 0, "", false},
      {"tvk-step:rule", "", 0, "", false},
      {"tvk-step:", "", 0, "", false},
      {"tvk-step:Rule:3", "", 0, "", false},
      {"TVK-STEP:rule:3", "", 0, "", false},
      {"proxy", "", 0, "", false},
      {"", "", 0, "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseStepTag(c.tag);
    EXPECT_EQ(got.kind, c.kind) << c.tag;
    EXPECT_EQ(got.index, c.index) << c.tag;
    EXPECT_EQ(got.scene, c.scene) << c.tag;
    EXPECT_EQ(got.ok, c.ok) << c.tag;
  }
}

// An "ads" entry is left out because its tag is written but does not read back.
TEST(ParseStepTag, ReadsBackStepTags) {
  for (const Entry& e : {Entry{.source = "rule", .index = 0}, Entry{.source = "rule", .index = 42},
                         Entry{.source = "scene", .index = 3, .scene = "games"}}) {
    auto got = ParseStepTag(StepTag(e));
    ASSERT_TRUE(got.ok) << StepTag(e);
    EXPECT_EQ(got.kind, e.source);
    EXPECT_EQ(got.scene, e.scene);
    // The tag of a scene does not carry its position, so index 3 comes back as -1.
    EXPECT_EQ(got.index, e.source == "scene" ? -1 : e.index);
  }
}

TEST(SetField, PlainAndLogicalRules) {
  json plain = {{"domain", {"a"}}};
  setField(plain, "query_type", json{"A"});
  EXPECT_EQ(plain, (json{{"domain", {"a"}}, {"query_type", {"A"}}}));

  // Puts plain rules at two depths, one directly under the "or" and one under the inner "and", so
  // the field has to travel through both wrappers.
  json inner = {{"type", "logical"}, {"mode", "and"}, {"rules", json::array({json{{"rule_set", {"x"}}}})}};
  json nested = {{"type", "logical"}, {"mode", "or"}, {"rules", json::array({json{{"domain", {"a"}}}, inner})}};
  setField(nested, "server", "dns-remote");
  // The wrappers themselves must stay without the field; only the plain rules inside them receive
  // it.
  EXPECT_FALSE(nested.contains("server"));
  EXPECT_EQ(nested["rules"][0]["server"], "dns-remote");
  EXPECT_FALSE(nested["rules"][1].contains("server"));
  EXPECT_EQ(nested["rules"][1]["rules"][0]["server"], "dns-remote");

  // Only "logical" passes the field down.
  json other = {{"type", "default"}, {"rules", {json::object()}}};
  // This rule has a "rules" list but another type, so the field is set on the rule itself and the
  // list is left as it was.
  setField(other, "k", 1);
  EXPECT_EQ(other["k"], 1);
  EXPECT_FALSE(other["rules"][0].contains("k"));

  // A later value replaces an earlier one.
  setField(plain, "query_type", json{"AAAA"});
  EXPECT_EQ(plain["query_type"], json{"AAAA"});
}

}  // namespace
}  // namespace corvane::config

/*
 * Checks lintConfig against one document that passes and a table of small changes to it, each of
 * which must bring out a certain finding. valid() builds the document anew for each use, a case
 * changes its copy, and the loop searches the findings for the expected words. Since the unchanged
 * document yields nothing, whatever turns up in a case stems from its change. A last test covers
 * values that look odd but are accepted, and a document that is not an object.
 */
#include "config/lint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::config {
namespace {

using common::json;
using Strings = std::vector<std::string>;

// A small document that passes: every kind of reference once.
json valid() {
  // The cases below address entries by position, so reordering or inserting here shifts what they
  // change: outbounds[2] is "A", outbounds[3] is "direct", and route.rules[3] is the logical rule.
  // Some values are there to prove tolerance: server_port 1080.0 is a whole number written as a
  // float, the selector member "W" is an endpoint, and the user "probe" belongs to a different
  // inbound than the one its rule names.
  return R"({
    "log": {"level": "info", "timestamp": true},
    "dns": {
      "servers": [
        {"type": "https", "tag": "dns-remote", "server": "dns.example", "detour": "proxy", "domain_resolver": "dns-direct"},
        {"type": "udp", "tag": "dns-direct", "server": "223.5.5.5", "server_port": 53}
      ],
      "rules": [
        {"rule_set": ["geosite-cn"], "server": "dns-direct"},
        {"type": "logical", "mode": "or", "rules": [{"domain": ["a.example"]}, {"query_type": ["A"]}], "server": "dns-remote"}
      ],
      "final": "dns-remote"
    },
    "inbounds": [
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2030},
      {"type": "tun", "tag": "tun-in", "mtu": 9000},
      {"type": "mixed", "tag": "probe-in", "listen_port": 2031, "users": [{"username": "probe", "password": "p"}]}
    ],
    "outbounds": [
      {"type": "selector", "tag": "proxy", "outbounds": ["A", "W"], "default": "A"},
      {"type": "socks", "tag": "A / 1", "server": "h.example", "server_port": 1080.0},
      {"type": "vless", "tag": "A", "server": "a.example", "server_port": 443, "detour": "A / 1", "domain_resolver": {"server": "dns-direct"}},
      {"type": "direct", "tag": "direct"},
      {"type": "selector", "tag": "tvk-step:rule:1", "outbounds": ["direct"]}
    ],
    "endpoints": [{"type": "wireguard", "tag": "W", "server": "w.example", "server_port": 51820}],
    "route": {
      "rules": [
        {"inbound": "probe-in", "outbound": "proxy"},
        {"inbound": ["mixed-in"], "auth_user": ["probe"], "outbound": "direct"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"type": "logical", "mode": "and", "rules": [{"rule_set": ["geosite-cn"], "invert": true}, {"domain_suffix": ["x"], "invert": true}], "action": "resolve", "server": "dns-direct"},
        {"port": [443], "port_range": ["1000:2000"], "outbound": "tvk-step:rule:1"}
      ],
      "rule_set": [{"type": "local", "tag": "geosite-cn", "format": "binary", "path": "/r/geosite-cn.srs"}],
      "final": "proxy",
      "default_domain_resolver": "dns-direct"
    },
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}}
  })"_json;
}

// Compares with an empty list, so a failure prints the unwanted findings. If this test fails, the
// results of the table below say little, because a finding there may no longer come from the
// change.
TEST(Lint, ValidDocumentPasses) { EXPECT_EQ(lintConfig(valid()), Strings{}); }

// Each row pairs one change with words from the finding it must cause. A new check in the linter
// needs a row here, and a matching good value in valid() if it concerns a field the document
// lacks.
TEST(Lint, EachFaultIsFound) {
  // change edits the document in place, and name only labels the failure message.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string finding;  // a part of the one expected finding
  };
  // A change may cause further findings besides the one looked for. Renaming "direct" to "A"
  // repeats a tag and also leaves the references to "direct" unresolved; turning inbounds into an
  // object also makes the inbound tags and the user named by route rules unknown. In the detour
  // cycle row, "A / 1" gets the detour "A", which already detours to "A / 1", so the search comes
  // back to its start.
  const std::vector<Case> cases = {
      {"outbound tag twice", [](json& d) { d["outbounds"][3]["tag"] = "A"; }, "tag \"A\" is used twice"},
      {"endpoint shares a tag", [](json& d) { d["endpoints"][0]["tag"] = "direct"; }, "tag \"direct\" is used twice"},
      {"inbound tag twice", [](json& d) { d["inbounds"][1]["tag"] = "mixed-in"; }, "tag \"mixed-in\" is used twice"},
      {"DNS tag twice", [](json& d) { d["dns"]["servers"][1]["tag"] = "dns-remote"; }, "used twice"},
      {"outbound without tag", [](json& d) { d["outbounds"][3].erase("tag"); }, "has no tag"},
      {"selector member", [](json& d) { d["outbounds"][0]["outbounds"][1] = "gone"; },
       "outbound \"gone\" is not declared"},
      {"selector default", [](json& d) { d["outbounds"][0]["default"] = "direct"; }, "is not one of its members"},
      {"empty selector", [](json& d) { d["outbounds"][4]["outbounds"] = json::array(); }, "has no members"},
      {"detour", [](json& d) { d["outbounds"][2]["detour"] = "gone"; }, "outbound \"gone\" is not declared"},
      {"detour cycle", [](json& d) { d["outbounds"][1]["detour"] = "A"; }, "reaches itself"},
      {"selector in itself", [](json& d) { d["outbounds"][4]["outbounds"] = {"tvk-step:rule:1"}; }, "reaches itself"},
      {"route rule outbound", [](json& d) { d["route"]["rules"][0]["outbound"] = "gone"; }, "not declared"},
      {"route final", [](json& d) { d["route"]["final"] = "gone"; }, "route.final: outbound \"gone\""},
      {"DNS rule server", [](json& d) { d["dns"]["rules"][0]["server"] = "dns-gone"; }, "DNS server \"dns-gone\""},
      {"DNS final", [](json& d) { d["dns"]["final"] = "dns-gone"; }, "dns.final: DNS server"},
      {"outbound resolver",
       [](json& d) {
         // The double braces make an object, {"server": "x"}, whereas a single text in braces, as
         // in the auth user row, makes a list. This row thus covers the map form of the resolver,
         // and the DNS server rows the plain tag.
         d["outbounds"][2]["domain_resolver"] = {{"server", "x"}};
       },
       "DNS server \"x\""},
      {"DNS server resolver", [](json& d) { d["dns"]["servers"][0]["domain_resolver"] = "dns-x"; }, "dns-x"},
      {"DNS server resolves through itself", [](json& d) { d["dns"]["servers"][0]["domain_resolver"] = "dns-remote"; },
       "through itself"},
      {"DNS detour", [](json& d) { d["dns"]["servers"][0]["detour"] = "nowhere"; }, "outbound \"nowhere\""},
      {"default resolver", [](json& d) { d["route"]["default_domain_resolver"] = "dns-x"; },
       "route.default_domain_resolver"},
      {"resolve rule server", [](json& d) { d["route"]["rules"][3]["server"] = "dns-x"; }, "dns-x"},
      {"rule inbound", [](json& d) { d["route"]["rules"][0]["inbound"] = "gone-in"; }, "inbound \"gone-in\""},
      {"auth user", [](json& d) { d["route"]["rules"][1]["auth_user"] = {"nobody"}; }, "user \"nobody\""},
      {"route rule set", [](json& d) { d["route"]["rules"][3]["rules"][0]["rule_set"] = {"geoip-cn"}; },
       "rule set \"geoip-cn\" is not declared"},
      {"DNS rule set", [](json& d) { d["dns"]["rules"][0]["rule_set"] = "geosite-x"; }, "geosite-x"},
      {"logical mode", [](json& d) { d["route"]["rules"][3]["mode"] = "xor"; }, "is neither and nor or"},
      {"logical without rules", [](json& d) { d["dns"]["rules"][1]["rules"] = json::array(); }, "without rules"},
      {"action inside logical", [](json& d) { d["route"]["rules"][3]["rules"][1]["action"] = "reject"; },
       "carries action"},
      {"unknown rule type", [](json& d) { d["route"]["rules"][2]["type"] = "fancy"; }, "unknown rule type"},
      {"rules outside logical", [](json& d) { d["route"]["rules"][2]["rules"] = json::array(); }, "outside a logical"},
      {"port as text", [](json& d) { d["outbounds"][2]["server_port"] = "443"; }, "server_port is not a port number"},
      {"port fraction", [](json& d) { d["inbounds"][0]["listen_port"] = 2030.5; }, "listen_port"},
      {"port range", [](json& d) { d["endpoints"][0]["server_port"] = 70000; }, "server_port"},
      {"rule port", [](json& d) { d["route"]["rules"][4]["port"] = {"443"}; }, "is not a port number"},
      {"mtu", [](json& d) { d["inbounds"][1]["mtu"] = "9000"; }, "mtu is not a positive integer"},
      {"corvane_via left", [](json& d) { d["outbounds"][2]["corvane_via"] = json::object(); },
       "still carries corvane_via"},
      {"gost left", [](json& d) { d["outbounds"][2]["gost"] = json::object(); }, "still carries gost"},
      {"shadowtls left", [](json& d) { d["endpoints"][0]["shadowtls"] = json::object(); }, "still carries shadowtls"},
      {"wireguard outbound",
       [](json& d) {
         // W2 is a new tag and the entry has no detour, so its place among the outbounds is the
         // only thing to report.
         d["outbounds"].push_back({{"type", "wireguard"}, {"tag", "W2"}});
       },
       "wireguard outbound"},
      {"rule set declared twice", [](json& d) { d["route"]["rule_set"].push_back(d["route"]["rule_set"][0]); },
       "used twice"},
      {"not a list", [](json& d) { d["inbounds"] = json::object(); }, "inbounds is not a list"},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so changes do not pile up from row to row.
    json doc = valid();
    c.change(doc);
    Strings found = lintConfig(doc);
    // Leaves the whole test at the first case without findings, while the EXPECT_TRUE below lets
    // the remaining cases run.
    ASSERT_FALSE(found.empty()) << c.name;
    bool named = false;
    // One matching finding is enough, wherever it stands in the list, because of the side findings
    // some changes cause.
    for (const auto& f : found) named = named || f.find(c.finding) != std::string::npos;
    EXPECT_TRUE(named) << c.name << ": " << ::testing::PrintToString(found);
  }
}

// Guards against checks that are too strict, so the whole list of findings is compared and not
// just a part of one.
TEST(Lint, WholeNumbersAndNullsAreAccepted) {
  json doc = valid();
  doc["outbounds"][2]["server_port"] = 443.0;
  // The type "shadowtls" is allowed; it is a key of that name that is refused. The null port is
  // skipped like an absent one, and no reference to "S" is needed.
  doc["outbounds"].push_back({{"type", "shadowtls"}, {"tag", "S"}, {"server", nullptr}, {"server_port", nullptr}});
  EXPECT_EQ(lintConfig(doc), Strings{});
  // Exactly one finding: run() returns before the other checks when the top level is not an
  // object.
  EXPECT_EQ(lintConfig(json::array()), Strings{"the document is not an object"});
}

}  // namespace
}  // namespace corvane::config

#include "service/gate.h"

#include <gtest/gtest.h>

#include <random>

#include "common/files.h"
#include "config/build.h"
#include "config/test_config.h"
#include "config/test_support.h"
#include "service/strict_json.h"
#include "testing/test_paths.h"

namespace corvane::service {
namespace {

using common::json;

const std::filesystem::path kWork = "/svc/run";
const std::filesystem::path kSets = "/svc/run/rule-set";

// A configuration as the program's builder writes it, small.
json base() {
  return json::parse(R"({
    "log": {"level": "info", "timestamp": true},
    "dns": {"servers": [{"type": "local", "tag": "local"},
                        {"type": "hosts", "tag": "hosts", "predefined": {"node.example": ["192.0.2.1"]}}]},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Corvane", "address": ["172.19.0.1/30"]}],
    "outbounds": [{"type": "vless", "tag": "n1", "server": "node.example", "server_port": 443,
                   "transport": {"type": "ws", "path": "/ws"},
                   "tls": {"enabled": true, "server_name": "node.example"}},
                  {"type": "direct", "tag": "direct"}],
    "route": {"rule_set": [{"type": "local", "tag": "geoip-cn", "format": "binary",
                            "path": "C:\\Corvane\\config\\rule-set\\geoip-cn.srs"}],
              "rules": [{"rule_set": ["geoip-cn"], "outbound": "direct"}]},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s3cret"},
                     "cache_file": {"enabled": true, "path": "cache.db", "store_fakeip": true}}
  })");
}

common::Result<Approved> gate(const json& doc) {
  auto text = common::toJson(doc);
  if (!text) return std::unexpected(text.error());
  return approveText(*text, kWork, kSets);
}

std::string refusalOfText(const std::string& text) {
  auto r = approveText(text, kWork, kSets);
  return r ? std::string("(passed)") : r.error().message();
}

std::string refusal(const json& doc) { return refusalOfText(*common::toJson(doc)); }

TEST(Gate, BuilderShapedConfigurationPassesAndIsMovedIntoTheServiceFolders) {
  auto r = gate(base());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ruleSets, std::vector<std::string>{"geoip-cn.srs"});
  json out = json::parse(r->text);
  EXPECT_EQ(out["route"]["rule_set"][0]["path"], common::pathToUtf8(kSets / "geoip-cn.srs"));
  EXPECT_EQ(out["route"]["rule_set"][0]["format"], "binary");
  EXPECT_EQ(out["experimental"]["cache_file"],
            (json{{"enabled", true}, {"store_fakeip", true}, {"path", common::pathToUtf8(kWork / "cache.db")}}));
  EXPECT_EQ(out["experimental"]["clash_api"], (json{{"external_controller", "127.0.0.1:9090"}, {"secret", "s3cret"}}));
  EXPECT_EQ(out["outbounds"], base()["outbounds"]);
  EXPECT_EQ(out["dns"], base()["dns"]);
}

TEST(Gate, DropsWhatARunDoesNotNeed) {
  json doc = base();
  doc["services"] = json::array({{{"type", "derp"}, {"config_path", "C:\\x"}}});
  doc["certificate"] = {{"store", "chrome"}};
  doc["log"]["output"] = "C:\\Windows\\x.log";
  doc["experimental"]["v2ray_api"] = {{"listen", "0.0.0.0:1"}};
  doc["experimental"]["clash_api"]["external_ui"] = "C:\\";
  doc["experimental"]["clash_api"]["external_ui_download_url"] = "https://example.com/ui.zip";
  doc["experimental"]["cache_file"]["path"] = "C:\\Windows\\System32\\config\\SAM";
  auto r = gate(doc);
  ASSERT_TRUE(r) << r.error().message();
  json out = json::parse(r->text);
  EXPECT_FALSE(out.contains("services"));
  EXPECT_FALSE(out.contains("certificate"));
  EXPECT_EQ(out["log"], (json{{"level", "info"}, {"timestamp", true}}));
  EXPECT_EQ(out["experimental"].size(), 2u);
  EXPECT_EQ(out["experimental"]["clash_api"].size(), 2u);
  EXPECT_EQ(out["experimental"]["cache_file"]["path"], common::pathToUtf8(kWork / "cache.db"));
}

TEST(Gate, ExperimentalWithoutControlInterfacePasses) {
  json doc = base();
  doc["experimental"].erase("clash_api");
  auto r = gate(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(json::parse(r->text)["experimental"].contains("clash_api"));
}

// Each case changes the base document and names the refusal.
struct Refused {
  const char* name;
  std::function<void(json&)> change;
  std::string text;
};

TEST(Gate, RefusesTable) {
  const std::vector<Refused> cases = {
      // The control interface.
      {"controller on any address",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090"; },
       "the clash API must listen on 127.0.0.1"},
      {"controller by name", [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "localhost:9090"; },
       "the clash API must listen on 127.0.0.1"},
      {"controller with a path",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:1/x"; },
       "the clash API must listen on 127.0.0.1"},
      {"controller missing", [](json& d) { d["experimental"]["clash_api"].erase("external_controller"); },
       "the clash API must listen on 127.0.0.1"},
      {"no secret", [](json& d) { d["experimental"]["clash_api"].erase("secret"); },
       "the clash API must have a secret"},
      {"empty secret", [](json& d) { d["experimental"]["clash_api"]["secret"] = ""; },
       "the clash API must have a secret"},
      {"secret not text", [](json& d) { d["experimental"]["clash_api"]["secret"] = 1; },
       "the clash API must have a secret"},
      // Rule sets.
      {"remote rule set", [](json& d) { d["route"]["rule_set"][0]["type"] = "remote"; },
       "only local rule-sets can be used"},
      {"inline rule set",
       [](json& d) {
         d["route"]["rule_set"][0] = {{"type", "inline"}, {"tag", "x"}, {"rules", json::array()}};
       },
       "only local rule-sets can be used"},
      {"source rule set", [](json& d) { d["route"]["rule_set"][0]["path"] = "C:\\x\\geoip-cn.json"; },
       R"(bad rule-set file "C:\\x\\geoip-cn.json")"},
      {"no path", [](json& d) { d["route"]["rule_set"][0].erase("path"); }, R"(bad rule-set file "")"},
      {"path ends in a folder", [](json& d) { d["route"]["rule_set"][0]["path"] = "C:\\x\\"; },
       R"(bad rule-set file "C:\\x\\")"},
      {"stream name", [](json& d) { d["route"]["rule_set"][0]["path"] = "a:b.srs"; }, R"(bad rule-set file "a:b.srs")"},
      {"device PRN", [](json& d) { d["route"]["rule_set"][0]["path"] = "PRN..srs"; },
       R"(bad rule-set file "PRN..srs")"},
      {"device aux", [](json& d) { d["route"]["rule_set"][0]["path"] = "x/aux.geoip-cn.srs"; },
       R"(bad rule-set file "x/aux.geoip-cn.srs")"},
      {"device nul", [](json& d) { d["route"]["rule_set"][0]["path"] = "nul.srs"; }, R"(bad rule-set file "nul.srs")"},
      {"device COM1", [](json& d) { d["route"]["rule_set"][0]["path"] = "COM1.json.srs"; },
       R"(bad rule-set file "COM1.json.srs")"},
      {"device lpt0", [](json& d) { d["route"]["rule_set"][0]["path"] = "lpt0.srs"; },
       R"(bad rule-set file "lpt0.srs")"},
      {"device conout$", [](json& d) { d["route"]["rule_set"][0]["path"] = "CONOUT$.srs"; },
       R"(bad rule-set file "CONOUT$.srs")"},
      // Endpoints and DNS servers.
      {"tailscale endpoint",
       [](json& d) {
         d["endpoints"] = json::array({{{"type", "tailscale"}, {"tag", "t"}}});
       },
       "only WireGuard endpoints can be used"},
      {"hosts file", [](json& d) { d["dns"]["servers"][1]["path"] = json::array({"C:\\secret.txt"}); },
       "hosts DNS servers cannot be used"},
      {"hosts file as text", [](json& d) { d["dns"]["servers"][1]["Path"] = "C:\\secret.txt"; },
       "hosts DNS servers cannot be used"},
      // Keys that name files.
      {"certificate path",
       [](json& d) {
         d["inbounds"][0]["tls"] = {{"certificate_path", "C:\\x"}};
       },
       "files cannot be used (inbounds[].tls.certificate_path)"},
      {"key path in capitals", [](json& d) { d["outbounds"][0]["tls"]["KEY_PATH"] = "C:\\x"; },
       "files cannot be used (outbounds[].tls.KEY_PATH)"},
      {"ech path",
       [](json& d) {
         d["outbounds"][0]["tls"]["ech"] = {{"path", "x"}};
       },
       "files cannot be used (outbounds[].tls.ech.path)"},
      {"tls path", [](json& d) { d["outbounds"][0]["tls"]["path"] = "x"; },
       "files cannot be used (outbounds[].tls.path)"},
      {"acme data folder",
       [](json& d) {
         d["inbounds"][0]["tls"] = {{"x", {{"data_directory", "C:\\"}}}};
       },
       "files cannot be used (inbounds[].tls.x.data_directory)"},
      {"any directory key", [](json& d) { d["outbounds"][1]["directory"] = "C:\\"; },
       "files cannot be used (outbounds[].directory)"},
      {"state folder", [](json& d) { d["dns"]["servers"][0]["state_Directory"] = "C:\\"; },
       "files cannot be used (dns.servers[].state_Directory)"},
      {"torrc",
       [](json& d) {
         d["outbounds"][1]["torrc"] = {{"a", "b"}};
       },
       "files cannot be used (outbounds[].torrc)"},
      {"masquerade object",
       [](json& d) {
         d["inbounds"][0]["masquerade"] = {{"type", "file"}, {"directory", "C:\\"}};
       },
       "files cannot be used (inbounds[].masquerade)"},
      {"masquerade text", [](json& d) { d["inbounds"][0]["Masquerade"] = "https://example.com"; },
       "files cannot be used (inbounds[].Masquerade)"},
      {"file address anywhere", [](json& d) { d["outbounds"][1]["x"] = json::array({"FILE:///C:/Windows"}); },
       "files cannot be used (outbounds[].x[])"},
      {"file address after blanks", [](json& d) { d["route"]["rules"][0]["y"] = "  file:C:/x"; },
       "files cannot be used (route.rules[].y)"},
      {"download url", [](json& d) { d["route"]["rule_set"][0]["download_url"] = "https://x"; },
       "files cannot be used (route.rule_set[].download_url)"},
      {"geoip database",
       [](json& d) {
         d["route"]["geoip"] = {{"path", "x.db"}};
       },
       "files cannot be used (route.geoip)"},
      {"geosite database", [](json& d) { d["route"]["GeoSite"] = json::object(); },
       "files cannot be used (route.GeoSite)"},
      // Certificate providers, Tor, the system proxy.
      {"acme key",
       [](json& d) {
         d["inbounds"][0]["tls"] = {{"acme", {{"domain", json::array({"x"})}}}};
       },
       "certificate providers cannot be used (inbounds[].tls.acme)"},
      {"certificate provider",
       [](json& d) {
         d["inbounds"][0]["tls"] = {{"certificate_provider", "p"}};
       },
       "certificate providers cannot be used (inbounds[].tls.certificate_provider)"},
      {"certificate providers", [](json& d) { d["route"]["certificate_providers"] = json::array(); },
       "certificate providers cannot be used (route.certificate_providers)"},
      {"acme type",
       [](json& d) {
         d["outbounds"][1]["z"] = {{"type", "ACME"}};
       },
       "certificate providers cannot be used (outbounds[].z.type)"},
      {"tor outbound",
       [](json& d) {
         d["outbounds"][1] = {{"type", "tor"}, {"tag", "t"}};
       },
       "Tor cannot be used (outbounds[].type)"},
      {"system proxy", [](json& d) { d["inbounds"][0]["set_system_proxy"] = false; },
       "the system proxy cannot be set (inbounds[].set_system_proxy)"},
      // Shapes the checks would not look into.
      {"log a list", [](json& d) { d["log"] = json::array(); }, "log must be an object"},
      {"dns null", [](json& d) { d["dns"] = nullptr; }, "dns must be an object"},
      {"route text", [](json& d) { d["route"] = "x"; }, "route must be an object"},
      {"experimental a list", [](json& d) { d["experimental"] = json::array({1}); }, "experimental must be an object"},
      {"inbounds an object", [](json& d) { d["inbounds"] = d["inbounds"][0]; }, "inbounds must be a list"},
      {"outbounds an object", [](json& d) { d["outbounds"] = d["outbounds"][0]; }, "outbounds must be a list"},
      {"endpoints an object",
       [](json& d) {
         d["endpoints"] = {{"type", "wireguard"}};
       },
       "endpoints must be a list"},
      {"rule set an object", [](json& d) { d["route"]["rule_set"] = d["route"]["rule_set"][0]; },
       "route.rule_set must be a list"},
      {"servers an object", [](json& d) { d["dns"]["servers"] = d["dns"]["servers"][1]; },
       "dns.servers must be a list"},
      {"outbound a text", [](json& d) { d["outbounds"][1] = "direct"; }, "outbounds[] must hold objects"},
      {"clash api a text", [](json& d) { d["experimental"]["clash_api"] = "127.0.0.1:1"; },
       "experimental.clash_api must be an object"},
      {"cache file a list", [](json& d) { d["experimental"]["cache_file"] = json::array(); },
       "experimental.cache_file must be an object"},
      // Keys the core would read as another key.
      {"route twice by case",
       [](json& d) {
         d["Route"] = {{"rules", json::array()}};
       },
       R"(bad config: duplicate key "route")"},
      {"path twice by case", [](json& d) { d["route"]["rule_set"][0]["PATH"] = "y.srs"; },
       R"(bad config: duplicate key "path")"},
      {"long s", [](json& d) { d["route"]["\u017Fniff"] = true; }, "key \"\u017Fniff\" is not allowed (route)"},
      {"kelvin sign", [](json& d) { d["outbounds"][0]["tls"]["\u212Aey_path"] = "x"; },
       "key \"\u212Aey_path\" is not allowed (outbounds[].tls)"},
      {"not an object", [](json& d) { d = json::array({d}); }, "bad config"},
  };
  for (const auto& c : cases) {
    json doc = base();
    c.change(doc);
    EXPECT_EQ(refusal(doc), c.text) << c.name;
  }
}

// A tree made elsewhere can hold keys that differ only in case; the gate
// refuses them itself, not only its reader.
TEST(Gate, RefusesKeysThatRepeatInATree) {
  json doc = base();
  doc["Route"] = {{"rules", json::array()}};
  auto r = Sanitize(doc, kWork, kSets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(duplicate key "route" (config))");

  doc = base();
  doc["route"]["rule_set"][0]["PATH"] = "y.srs";
  r = Sanitize(doc, kWork, kSets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(duplicate key "path" (route.rule_set[]))");
}

TEST(Gate, SectionsAreFoundInAnySpelling) {
  // The core reads "ROUTE" as route: so does the gate.
  json doc = base();
  doc["ROUTE"] = doc["route"];
  doc.erase("route");
  doc["ROUTE"]["Rule_Set"] = doc["ROUTE"]["rule_set"];
  doc["ROUTE"].erase("rule_set");
  doc["ROUTE"]["Rule_Set"][0]["Type"] = "remote";
  doc["ROUTE"]["Rule_Set"][0].erase("type");
  EXPECT_EQ(refusal(doc), "only local rule-sets can be used");

  doc["ROUTE"]["Rule_Set"][0]["Type"] = "local";
  doc["ROUTE"]["Rule_Set"][0]["Path"] = "x/y.srs";
  doc["ROUTE"]["Rule_Set"][0].erase("path");
  auto r = gate(doc);
  ASSERT_TRUE(r) << r.error().message();
  json out = json::parse(r->text);
  const json& entry = out["ROUTE"]["Rule_Set"][0];
  EXPECT_FALSE(entry.contains("Path"));
  EXPECT_EQ(entry["path"], common::pathToUtf8(kSets / "y.srs"));

  doc = base();
  doc["Experimental"] = doc["experimental"];
  doc.erase("experimental");
  doc["Experimental"]["Clash_API"] = {{"External_Controller", "0.0.0.0:1"}, {"Secret", "x"}};
  doc["Experimental"].erase("clash_api");
  EXPECT_EQ(refusal(doc), "the clash API must listen on 127.0.0.1");
}

TEST(Gate, StrictReaderRefusesWhatReadsTwoWays) {
  const std::string body = R"("log":{},"inbounds":[],"outbounds":[],)";
  const std::string safeRoute = R"("route":{"rules":[]})";
  const std::string badRoute = R"("route":{"rule_set":[{"type":"remote","tag":"x","url":"https://x"}]})";
  // With a reader that keeps the first of two equal keys the second route
  // would reach the core unchecked; with one that keeps the last, the first.
  EXPECT_EQ(refusalOfText("{" + body + safeRoute + "," + badRoute + "}"), R"(bad config: duplicate key "route")");
  EXPECT_EQ(refusalOfText("{" + body + badRoute + "," + safeRoute + "}"), R"(bad config: duplicate key "route")");
  EXPECT_EQ(refusalOfText(R"({"a":{"k":1,"K":2}})"), R"(bad config: duplicate key "K")");
  EXPECT_EQ(refusalOfText("{\"s\":1,\"\u017F\":2}"), "bad config: duplicate key \"\u017F\"");
  EXPECT_EQ(refusalOfText("{\"k\":1,\"\u212A\":2}"), "bad config: duplicate key \"\u212A\"");
  EXPECT_EQ(refusalOfText(std::string(513, '[') + std::string(513, ']')),
            "bad config: JSON nested deeper than 512 levels");
  EXPECT_EQ(refusalOfText("{\"a\":\"\xff\"}"), "bad config: invalid JSON at byte 7");
  EXPECT_EQ(refusalOfText("\xEF\xBB\xBF{}"), "bad config: invalid JSON: byte-order mark");
  EXPECT_EQ(refusalOfText(R"({"a":1e999})"), "bad config: invalid JSON: number out of range");
  EXPECT_EQ(refusalOfText("{} {}"), "bad config: invalid JSON at byte 4");
  // 512 levels are fine.
  EXPECT_TRUE(readStrictJson(std::string(512, '[') + std::string(512, ']')));
}

TEST(Gate, ApprovedTextIsTheDocumentTheGateChecked) {
  auto r = gate(base());
  ASSERT_TRUE(r);
  // Read back strictly, the bytes pass again and come out the same.
  auto again = approveText(r->text, kWork, kSets);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->text, r->text);
}

TEST(Gate, RuleSetFileNames) {
  for (const char* ok : {"geoip-cn.srs", "geosite-geolocation-!cn.srs", "url-0123456789ab.srs", "a@b_c.d-e.srs",
                         "COM10.srs", "console.srs", "..srs"}) {
    EXPECT_TRUE(isRuleSetFileName(ok)) << ok;
  }
  for (const char* bad : {".srs", "a.SRS", "a.srs.json", "a b.srs", "a/b.srs", "a\\b.srs", "a:b.srs", "con.srs",
                          "Con.x.srs", "com9.srs", "LPT1.srs", "conin$.srs", "prn..srs", "\u00e4.srs", ""}) {
    EXPECT_FALSE(isRuleSetFileName(bad)) << bad;
  }
}

// Every configuration the program's builder makes must pass: seeded random
// inputs (the builder tests' own generator), built as runs and as test
// configurations.
TEST(Gate, EveryBuilderConfigurationPasses) {
  std::mt19937_64 rng(41);
  int built = 0;
  for (int round = 0; round < 300; ++round) {
    config::Input in = config::testsupport::randomInput(rng, corvane::testing::kRuleSetDir);
    if (round % 3 == 0) in.Probe = config::Probe{23457, "probe", "probe-secret"};
    std::vector<json> docs;
    if (auto doc = config::Build(in, config::testsupport::fakeRelay())) docs.push_back(std::move(*doc));
    std::vector<store::Profile> profiles = in.Nodes;
    if (in.Node) profiles.push_back(*in.Node);
    if (!profiles.empty()) {
      if (auto doc = config::BuildTest(profiles, in.Member, in.GroupDNS, in.ClashAPI, in.Secret, in.Settings, 23456,
                                       config::testsupport::fakeRelay())) {
        docs.push_back(std::move(*doc));
      }
    }
    for (const auto& doc : docs) {
      ++built;
      auto r = gate(doc);
      ASSERT_TRUE(r) << "round " << round << ": " << r.error().message() << "\n" << *common::toJson(doc, true);
      // Only the folders move: the rest reaches the core as built.
      json out = json::parse(r->text);
      EXPECT_EQ(out["outbounds"], doc["outbounds"]) << round;
      EXPECT_EQ(out["inbounds"], doc["inbounds"]) << round;
      EXPECT_EQ(out["dns"], doc["dns"]) << round;
      EXPECT_EQ(out["route"].value("rules", json()), doc["route"].value("rules", json())) << round;
      EXPECT_EQ(r->ruleSets.size(), doc["route"].value("rule_set", json::array()).size()) << round;
    }
  }
  EXPECT_GT(built, 300);
}

}  // namespace
}  // namespace corvane::service

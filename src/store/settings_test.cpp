/*
 * Checks how settings are defaulted, migrated, read, written and retargeted, without opening a
 * store. Most tests build a Settings value, send it through fillDefaults, the JSON writer and
 * decodeSettingsFile, or a target operation, and compare the outcome with a second value built by
 * hand. Decoding and normalising are separate steps, so a test that imitates a store load calls
 * both, in that order. The migrations hang on marker fields such as themeScale and dnsScheme: a
 * test lowers a marker to make a migration run, and leaves it current to show that the same value
 * is then kept.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/ip.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/url.h"
#include "store/defaults.h"
#include "store/store_testing.h"
#include "store/upkeep.h"

namespace corvane::store {

using common::toJsonText;
namespace {

using testing::golden;

// A failed conversion is recorded without ending the test, and the caller goes on with an empty
// string.
std::string write(const Settings& s, bool indent = false) {
  auto text = toJsonText(s, indent);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// Reads without normalising, so a test sees just what the file gave over the defaults. On a parse
// error the failure is recorded and a value-initialised Settings comes back, so later comparisons
// in the same test may fail as well.
Settings decode(std::string_view text) {
  auto s = decodeSettingsFile(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  return s.value_or(Settings{});
}

// Works on a copy, so the caller's value keeps its state from before normalisation.
Settings normalized(Settings s) {
  s.fillDefaults();
  return s;
}

Rule plain(std::string kind, std::vector<std::string> values, std::string target) {
  Rule r;
  r.kind = std::move(kind);
  r.values = std::move(values);
  r.target = std::move(target);
  return r;
}

// ---- Defaults and the written form ----------------------------------------

TEST(DefaultSettings, GoldenDocument) {
  // Key order, keys left out when empty, "rules": [] and every default.
  EXPECT_EQ(write(DefaultSettings(), true), golden("settings_default.json"));
}

// Once the placed steps are taken out again, the rest must equal the defaults. A default that
// fillDefaults would itself correct, such as a port out of range, fails here.
TEST(DefaultSettings, NormalizingOnlyAddsTheSteps) {
  Settings s = normalized(DefaultSettings());
  EXPECT_EQ(s.rules, placeSteps({}, DefaultScenes()));
  s.rules.clear();
  EXPECT_EQ(s, DefaultSettings());
}

// Entries are checked by position, so inserting a line near the top fails even when the total is
// adjusted.
TEST(DefaultSettings, FakeIpExcludeHasTwelveLines) {
  auto lines = common::split(DefaultSettings().fakeIpExclude, "\n");
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[2], "lan");
  EXPECT_EQ(lines[3], "local");
  EXPECT_EQ(lines[4], "localhost");
  EXPECT_EQ(lines[5], "home.arpa");
}

// The host of a built-in DNS URL has to be a literal IP address: a host name would need a working
// resolver before the resolver itself could be reached.
TEST(DefaultSettings, BuiltInAddressesHaveTheirForm) {
  for (auto dns : {kDefaultRemoteDns, kDefaultDirectDns}) {
    auto u = common::parseUrl(dns);
    ASSERT_TRUE(u) << dns;
    EXPECT_EQ(u->scheme, "https");
    EXPECT_TRUE(common::parseAddr(u->hostname()).has_value()) << dns;
    EXPECT_EQ(u->path, "/dns-query");
  }
  // The direct default uses the same address as the legacy plain form, so the DNS migration
  // changes how that server is reached and not which server it is.
  EXPECT_EQ(common::parseUrl(kDefaultDirectDns)->hostname(), kLegacyDirectDnsAddress);
  EXPECT_EQ(kFormerTestUrl.size(), 35u);
  EXPECT_TRUE(common::hasSuffix(kFormerTestUrl, "/generate_204"));
  // With equal hosts, the test URL migration would leave users on the server it is meant to move
  // them from.
  EXPECT_NE(common::parseUrl(kFormerTestUrl)->hostname(), common::parseUrl(kDefaultTestUrl)->hostname());
}

// ---- fillDefaults -----------------------------------------------------------

TEST(FillDefaults, Table) {
  // Both functions start from the same normalised defaults: change makes the input for
  // fillDefaults, want makes the expected result. An empty want therefore says that the changed
  // field must return to its default.
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::function<void(Settings&)> want;  // applied to the normalised defaults
  };
  const std::vector<Case> cases = {
      {"port 0", [](Settings& s) { s.mixedPort = 0; }, [](Settings&) {}},
      {"port 70000", [](Settings& s) { s.mixedPort = 70000; }, [](Settings&) {}},
      {"port 65535 stays", [](Settings& s) { s.mixedPort = 65535; }, [](Settings& s) { s.mixedPort = 65535; }},
      {"route mode in another case", [](Settings& s) { s.routeMode = "Rule"; }, [](Settings&) {}},
      {"route mode rule stays", [](Settings& s) { s.routeMode = "rule"; }, [](Settings& s) { s.routeMode = "rule"; }},
      {"final block", [](Settings& s) { s.finalTarget = "block"; }, [](Settings&) {}},
      {"final proxy", [](Settings& s) { s.finalTarget = "proxy"; }, [](Settings&) {}},
      {"final node 0", [](Settings& s) { s.finalTarget = "node:0"; }, [](Settings&) {}},
      {"final policy letters", [](Settings& s) { s.finalTarget = "policy:abc"; }, [](Settings&) {}},
      {"final policy 7 stays", [](Settings& s) { s.finalTarget = "policy:7"; },
       [](Settings& s) { s.finalTarget = "policy:7"; }},
      {"final direct stays", [](Settings& s) { s.finalTarget = "direct"; },
       [](Settings& s) { s.finalTarget = "direct"; }},
      {"levels migrate on the old scale",
       [](Settings& s) {
         // A themeScale of 0 marks levels stored on the old scale, which are converted. Light 150
         // gives 72, the same as light 100 in a later row, and dark 10 becomes 28.
         s.themeScale = 0;
         s.lightLevel = 150;
         s.darkLevel = 10;
       },
       [](Settings& s) {
         s.lightLevel = 72;
         s.darkLevel = 28;
       }},
      {"levels only clamp on the current scale",
       [](Settings& s) {
         // The base already carries the current marker, so nothing is converted: 150 is cut to 100
         // and 10 stays 10, where the old scale would have made it 28.
         s.lightLevel = 150;
         s.darkLevel = 10;
       },
       [](Settings& s) {
         s.lightLevel = 100;
         s.darkLevel = 10;
       }},
      {"old scale ends",
       [](Settings& s) {
         // Marker 1 still counts as the old scale. A light level below 0 lands on 20, the low end
         // of the converted range, and dark 59 maps to itself.
         s.themeScale = 1;
         s.lightLevel = -4;
         s.darkLevel = 59;
       },
       [](Settings& s) {
         s.lightLevel = 20;
         s.darkLevel = 59;
       }},
      {"old scale keeps a high dark level",
       [](Settings& s) {
         s.themeScale = 1;
         s.lightLevel = 100;
         s.darkLevel = 0;
       },
       [](Settings& s) {
         s.lightLevel = 72;
         s.darkLevel = 21;
       }},
      {"test time-out 5000 migrates with the marker at 0",
       [](Settings& s) {
         // With the marker at 0, a time-out of 5000 is taken for the former default and replaced,
         // and subAutoUpdate goes back to its default in the same migration.
         s.defaultsScheme = 0;
         s.testTimeout = 5000;
         s.subAutoUpdate = false;
       },
       [](Settings&) {}},
      {"test time-out 5000 stays with the marker at 1",
       [](Settings& s) {
         // The same two values as in the row above, but the base marker is already 1, so they
         // count as choices and stay.
         s.testTimeout = 5000;
         s.subAutoUpdate = false;
       },
       [](Settings& s) {
         s.testTimeout = 5000;
         s.subAutoUpdate = false;
       }},
      {"other test time-out stays while migrating",
       [](Settings& s) {
         // A negative marker counts as not yet migrated. 3000 differs from the former default of
         // 5000, so it survives the migration.
         s.defaultsScheme = -1;
         s.testTimeout = 3000;
       },
       [](Settings& s) { s.testTimeout = 3000; }},
      {"empty tray list gains the new parts",
       [](Settings& s) {
         // With an old trayScheme a list that is present gains the newer parts, even when it is
         // empty. A list that is absent stays absent, as a later row shows.
         s.trayScheme = 0;
         s.trayItems = std::vector<std::string>{};
       },
       [](Settings& s) {
         s.trayItems = std::vector<std::string>{"speed", "traffic", "restart"};
       }},
      {"tray list keeps its parts and order",
       [](Settings& s) {
         // Only missing parts are appended: "traffic" is already there and keeps its place, so
         // just "speed" and "restart" follow at the end.
         s.trayScheme = 0;
         s.trayItems = std::vector<std::string>{"traffic", "quick"};
       },
       [](Settings& s) {
         s.trayItems = std::vector<std::string>{"traffic", "quick", "speed", "restart"};
       }},
      {"absent tray list stays absent", [](Settings& s) { s.trayScheme = 0; }, [](Settings&) {}},
      {"empty tray list stays empty after the migration", [](Settings& s) { s.trayItems = std::vector<std::string>{}; },
       [](Settings& s) { s.trayItems = std::vector<std::string>{}; }},
      {"legacy bypass does not override a choice",
       [](Settings& s) {
         // bypassDns counts only while bypassResolve is empty. Since want leaves bypassDns as in
         // the base, this row also requires the legacy field to be reset after it has been looked
         // at.
         s.bypassDns = "direct";
         s.bypassResolve = "remote";
       },
       [](Settings& s) { s.bypassResolve = "remote"; }},
      {"legacy bypass fills an empty choice",
       [](Settings& s) {
         s.bypassDns = "direct";
         s.bypassResolve = "";
       },
       [](Settings& s) { s.bypassResolve = "direct"; }},
      {"unknown bypass", [](Settings& s) { s.bypassResolve = "Direct"; }, [](Settings&) {}},
      {"legacy user agent", [](Settings& s) { s.subUserAgent = "Corvane/1.4.2 (sing-box; ClashMeta compatible)"; },
       [](Settings&) {}},
      {"user agent with a version alone stays", [](Settings& s) { s.subUserAgent = "Corvane/1.4.2"; },
       [](Settings& s) { s.subUserAgent = "Corvane/1.4.2"; }},
      {"empty user agent", [](Settings& s) { s.subUserAgent = ""; }, [](Settings&) {}},
      {"log keep days below 0", [](Settings& s) { s.logKeepDays = -3; }, [](Settings& s) { s.logKeepDays = 0; }},
      {"log keep days 0 stays", [](Settings& s) { s.logKeepDays = 0; }, [](Settings& s) { s.logKeepDays = 0; }},
      {"route view apps", [](Settings& s) { s.routeView = "apps"; }, [](Settings& s) { s.routeView = "cards"; }},
      {"theme style other than duo", [](Settings& s) { s.themeStyle = "Duo"; }, [](Settings&) {}},
      {"theme style duo stays", [](Settings& s) { s.themeStyle = "duo"; }, [](Settings& s) { s.themeStyle = "duo"; }},
      {"test mode", [](Settings& s) { s.testMode = "icmp"; }, [](Settings&) {}},
      {"test mode tcp stays", [](Settings& s) { s.testMode = "tcp"; }, [](Settings& s) { s.testMode = "tcp"; }},
      {"sort after test", [](Settings& s) { s.sortAfterTest = "name"; }, [](Settings&) {}},
      {"sort after test latency stays", [](Settings& s) { s.sortAfterTest = "latency"; },
       [](Settings& s) { s.sortAfterTest = "latency"; }},
      {"country source", [](Settings& s) { s.countrySource = "Server"; }, [](Settings&) {}},
      {"empty texts",
       [](Settings& s) {
         s.theme = s.accentColor = s.accentColor2 = s.language = s.listenAddress = s.tunStack = "";
         s.ruleSetMirror = s.remoteDns = s.directDns = s.testUrl = s.logLevel = "";
       },
       [](Settings&) {}},
      {"numbers of 0 or less",
       [](Settings& s) {
         // For these fields 0 is as invalid as a negative number and brings back the default.
         // logKeepDays differs: there 0 is a valid value, and negatives are raised to it.
         s.tunMtu = 0;
         s.testTimeout = -1;
         s.testConcurrency = 0;
         s.subUpdateHours = -5;
         s.logFileMaxMb = 0;
         s.logViewLimit = -1;
       },
       [](Settings&) {}},
      {"values the normalisation leaves alone",
       [](Settings& s) {
         // Unknown names pass through here, although an empty tunStack, theme or logLevel is
         // filled in by the row for empty texts. An empty fakeIpExclude is kept too, and
         // speedTestSeconds has no upper limit at this stage.
         s.tunStack = "weird";
         s.theme = "neon";
         s.logLevel = "trace";
         s.fakeIpExclude = "";
         s.speedTestSeconds = 999;
       },
       [](Settings& s) {
         s.tunStack = "weird";
         s.theme = "neon";
         s.logLevel = "trace";
         s.fakeIpExclude = "";
         s.speedTestSeconds = 999;
       }},
      {"test URL migration replaces the former default",
       [](Settings& s) {
         // Only the exact former default is replaced; the next row keeps a different host with the
         // same path.
         s.testUrlScheme = 0;
         s.testUrl = std::string(kFormerTestUrl);
       },
       [](Settings&) {}},
      {"test URL migration keeps another URL",
       [](Settings& s) {
         s.testUrlScheme = 0;
         s.testUrl = "https://example.com/generate_204";
       },
       [](Settings& s) { s.testUrl = "https://example.com/generate_204"; }},
      {"the former test URL stays once migrated", [](Settings& s) { s.testUrl = std::string(kFormerTestUrl); },
       [](Settings& s) { s.testUrl = std::string(kFormerTestUrl); }},
      {"DNS migration: bare legacy address with spaces",
       [](Settings& s) {
         // The address is compared after trimming, so surrounding spaces do not hide the legacy
         // default. The bare form, the udp form and a blank text all end at the new default.
         s.dnsScheme = 0;
         s.directDns = " 223.5.5.5 ";
       },
       [](Settings&) {}},
      {"DNS migration: legacy address over udp",
       [](Settings& s) {
         s.dnsScheme = 0;
         s.directDns = "udp://223.5.5.5";
       },
       [](Settings&) {}},
      {"DNS migration: blank",
       [](Settings& s) {
         s.dnsScheme = 0;
         s.directDns = " \t";
       },
       [](Settings&) {}},
      {"DNS migration keeps a chosen server untrimmed",
       [](Settings& s) {
         // The same address over tls is a different choice and is kept. Trimming serves the
         // comparison only, so the stored text keeps its spaces.
         s.dnsScheme = 0;
         s.directDns = " tls://223.5.5.5 ";
       },
       [](Settings& s) { s.directDns = " tls://223.5.5.5 "; }},
      {"legacy DNS address stays once migrated", [](Settings& s) { s.directDns = "223.5.5.5"; },
       [](Settings& s) { s.directDns = "223.5.5.5"; }},
      {"cn keeps direct",
       [](Settings& s) {
         // Two scenes go in and the full default list comes out in default order: cn lands at
         // index 0 and games at index 3. cn keeps its disabled state but loses the "proxy" target,
         // while games keeps its policy.
         s.scenes = {{"cn", false, "proxy"}, {"games", true, "policy:2"}};
       },
       [](Settings& s) {
         s.scenes = DefaultScenes();
         s.scenes[0].enabled = false;
         s.scenes[3] = {"games", true, "policy:2"};
       }},
  };
  // Starting from normalised defaults puts the markers at their current values and the steps in
  // place, so a row shows the effect of its own change alone.
  const Settings base = normalized(DefaultSettings());
  for (const auto& c : cases) {
    Settings got = base;
    c.change(got);
    got.fillDefaults();
    Settings want = base;
    c.want(want);
    // Comparing indented text gives a readable difference on failure. Fields that the writer
    // leaves out when empty show up only once they hold something.
    EXPECT_EQ(write(got, true), write(want, true)) << c.name;
  }
}

// themeScale ends at 2 and the other markers at 1. The start value of -2 shows that a marker below
// zero is brought up to date in one pass, not counted up by one.
TEST(FillDefaults, MigrationsSetTheirMarkers) {
  Settings s = normalized(DefaultSettings());
  s.themeScale = 0;
  s.dnsScheme = 0;
  s.defaultsScheme = -2;
  s.testUrlScheme = 0;
  s.trayScheme = 0;
  s.fillDefaults();
  EXPECT_EQ(s.themeScale, 2);
  EXPECT_EQ(s.dnsScheme, 1);
  EXPECT_EQ(s.defaultsScheme, 1);
  EXPECT_EQ(s.testUrlScheme, 1);
  EXPECT_EQ(s.trayScheme, 1);
  // A second pass changes nothing: the migrations ran once.
  s.lightLevel = 100;
  // These are values the migrations would change, 100 to 72 and 5000 to the new time-out, so they
  // stay only if the markers really stop a second run.
  s.testTimeout = 5000;
  Settings again = s;
  again.fillDefaults();
  EXPECT_EQ(again, s);
}

// One pass has to turn legacy text into rules, tidy the given rules and add the missing steps. The
// rule of kind "Domain" disappears because kinds are matched by exact case, while the scene name
// "CN" is lowered to "cn".
TEST(FillDefaults, RulesAndScenesGetTheirShape) {
  Settings s = DefaultSettings();
  s.blockRules = "ads.example";
  Rule steam = plain("geosite", {"steam"}, "direct");
  steam.app = "steam";
  s.rules = {Rule{.kind = "scene", .values = {"CN"}}, plain("Domain", {"a.com"}, "proxy"), steam,
             plain("suffix", {".B.com"}, "")};
  s.scenes = {{"games", true, ""}, {"xbox", true, "proxy"}};
  s.fillDefaults();

  EXPECT_EQ(s.blockRules, "");
  // The result equals a merge that never saw "xbox", so an unknown scene leaves no trace in the
  // list.
  EXPECT_EQ(s.scenes, mergeScenes({{"games", true, ""}}));
  std::vector<std::string> shape;
  // Each rule is reduced to kind, app and the first 20 characters of its joined values. This keeps
  // the long Steam lists short: "steamcontent.com" takes 16 characters, leaving room for ",ste".
  for (const auto& r : s.rules) shape.push_back(r.kind + ":" + r.app + ":" + common::join(r.values, ",").substr(0, 20));
  const std::vector<std::string> want = {
      "ads::",
      "suffix::ads.example",
      "scene::cn",
      "suffix:steam-download:steamcontent.com,ste",
      "suffix:steam:steampowered.com,api",
      "suffix::b.com",
      "scene::ai",
      "scene::media",
      "scene::games",
  };
  // The ads step comes first, then the legacy block rule, then the given rules in their order,
  // with the one Steam rule split into a download part and the rest. The steps nobody listed, ai,
  // media and games, follow at the end.
  EXPECT_EQ(shape, want);
  EXPECT_EQ(s.rules.back().target, "");
  // Index 5 is the b.com rule, which was given an empty target: an ordinary rule falls back to
  // "proxy", while the step checked just before keeps its target empty.
  EXPECT_EQ(s.rules[5].target, "proxy");
}

TEST(FillDefaults, SecondPassAndStoreCycleChangeNothing) {
  // Every load and every save normalises: what one pass makes must pass the
  // next one, and the file written from it, unchanged (one Steam rule only:
  // a second one is split by the next pass by design, and so is a suffix
  // with two leading dots, which loses one dot per pass).
  Settings s = DefaultSettings();
  // Zero markers make the migrations run in the first pass, so the second pass meets their results
  // and not just plain defaults.
  s.themeScale = 0;
  s.dnsScheme = 0;
  s.defaultsScheme = 0;
  s.testUrlScheme = 0;
  s.trayScheme = 0;
  s.lightLevel = 140;
  s.darkLevel = -5;
  s.trayItems = std::vector<std::string>{"quick"};
  s.finalTarget = "block";
  s.routeMode = "RULE";
  s.bypassDns = "direct";
  s.bypassResolve = "";
  s.directDns = "udp://223.5.5.5";
  s.blockRules = "ads.example\nport: 443 : 444\n";
  s.directRules = "10.0.0.1\n2001:db8::1";
  Rule steam = plain("geosite", {"steam"}, "");
  steam.app = "steam";
  Rule set{.kind = "set", .values = {"x"}, .name = " S ", .items = {{"url", {"https://e.com/a.srs"}}, {"bad", {"y"}}}};
  // The list mixes forms that need tidying: a padded scene name, values that differ only in case
  // or are a lone dot, a set with an item of kind "bad", a repeated ads step and a keyword rule
  // without values.
  s.rules = {Rule{.kind = "scene", .values = {" Games "}, .target = "direct"},
             plain("suffix", {".Two.Dots", ".", "A.com", "a.com"}, ""),
             steam,
             set,
             Rule{.kind = "ads", .disabled = true},
             Rule{.kind = "ads"},
             plain("keyword", {}, "node:0")};
  // cn is listed twice with different settings, so the merge has to settle on one entry that the
  // next pass leaves alone.
  s.scenes = {{"media", true, ""}, {"cn", false, "block"}, {"cn", true, ""}};

  s.fillDefaults();
  // 3 legacy rules, the games step, 5 rules (the Steam rule split), the
  // first ads step, then the missing ai, media and cn steps.
  ASSERT_EQ(s.rules.size(), 13u);
  ASSERT_EQ(std::count_if(s.rules.begin(), s.rules.end(), [](const Rule& r) { return r.kind == "ads"; }), 1);
  // Proves that the scale migration ran in this pass, 140 giving 72; without it the comparisons
  // below would say little about repeated migration.
  ASSERT_EQ(s.lightLevel, 72);
  Settings again = s;
  again.fillDefaults();
  EXPECT_EQ(write(again, true), write(s, true));

  // Decoding alone does not normalise, so the load is completed by hand before comparing. A field
  // lost in the file, such as a marker, would show up here as a migration that runs again.
  Settings reloaded = decode(write(s, true));
  reloaded.fillDefaults();
  EXPECT_EQ(write(reloaded, true), write(s, true));
}

// ---- Reading and writing -----------------------------------------------------

TEST(DecodeSettingsFile, ReadsOverTheDefaults) {
  // Keys match in any case, so "LISTENaddress" sets listenAddress, and an unknown key is skipped
  // together with its nested content. The empty trayItems must arrive as an empty list, not as an
  // absent one.
  Settings s = decode(R"({
    "mixedPort": 7890,
    "THEME": "dark",
    "theme": "light",
    "LISTENaddress": "0.0.0.0",
    "rules": null,
    "scenes": null,
    "finalTarget": null,
    "hotkeys": {"tun": "Ctrl+Alt+T"},
    "trayItems": [],
    "unknownKey": {"x": [1, 2]}
  })");
  Settings want = DefaultSettings();
  want.themeScale = 0;  // absent: the file predates the level scale
  want.mixedPort = 7890;
  want.theme = "light";  // the exact key wins over another case
  want.listenAddress = "0.0.0.0";
  want.scenes.clear();  // null empties a list
  want.hotkeys = {{"tun", "Ctrl+Alt+T"}};
  want.trayItems = std::vector<std::string>{};
  EXPECT_EQ(write(s, true), write(want, true));
  EXPECT_EQ(s, want);
}

// Null acts like a missing key for scalars and for the optional tray list. themeScale has to be
// given here, because without it the file reads as the old scale and differs from the defaults.
TEST(DecodeSettingsFile, NullScalarsAndAbsentKeysKeepDefaults) {
  Settings s = decode(R"({"themeScale": 2, "mixedPort": null, "sniff": null, "trayItems": null})");
  EXPECT_EQ(s, DefaultSettings());
}

TEST(DecodeSettingsFile, Errors) {
  // Types are not converted: a quoted number, a fraction for an integer and 1 for a boolean are
  // all refused, and so is a wrong type nested inside a list. The last rows cover a top-level
  // array, cut-off text and empty input.
  const char* cases[] = {
      R"({"mixedPort": "7890"})",
      R"({"mixedPort": 1.5})",
      R"({"sniff": 1})",
      R"({"trayItems": "quick"})",
      R"({"trayHiddenGroups": ["1"]})",
      R"({"rules": [{"kind": 5}]})",
      R"({"hotkeys": []})",
      R"([])",
      R"({"theme": "dark",)",
      "",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(decodeSettingsFile(text).has_value()) << text;
  }
}

// A field left at its default would pass the round trip even if the writer or the reader forgot
// it, so a new field needs a differing value here. The legacy rule texts and bypassDns are missing
// on purpose of coverage elsewhere: LegacyFieldsRoundTripUntilNormalised has them.
Settings everyFieldSet() {
  Settings s = DefaultSettings();
  s.theme = "dark";
  s.accentColor = "#111111";
  s.themeStyle = "duo";
  s.accentColor2 = "#222222";
  s.language = "en";
  s.lightLevel = 33;
  s.darkLevel = 44;
  s.themeScale = 3;  // markers from a later version stay as they are
  s.recentColors = {"#333333", "#444444"};
  s.listenAddress = "0.0.0.0";
  s.mixedPort = 7890;
  s.allowLan = true;
  s.systemProxy = false;
  s.tunEnabled = true;
  s.tunStack = "gvisor";
  s.tunStrictRoute = false;
  s.tunMtu = 1500;
  s.tunFakeIp = false;
  s.fakeIpExclude = "a.lan\nb.lan";
  s.tunExclude = "10.0.0.0/8\n# work";
  s.routeMode = "rule";
  s.blockAds = true;
  s.adBlockSource = "easylist";
  // The characters <, > and & are ones that JSON writers often escape; they must come back
  // unchanged.
  s.rules = {plain("suffix", {"a<b>&c.com"}, "policy:3")};
  s.scenes = {{"cn", false, "direct"}, {"ai", true, "node:4"}};
  s.finalTarget = "node:9";
  s.ruleSetMirror = "https://mirror.example/{kind}/{name}.srs";
  s.routeView = "cards";
  s.routeHideOff = true;
  s.bypassResolve = "remote";
  s.remoteDns = "tls://8.8.8.8";
  s.directDns = "local";
  s.dnsScheme = 2;
  s.defaultsScheme = 2;
  s.dnsOverrides = {DNSOverride{.domains = {"corp.example"}, .server = "10.0.0.53", .from = 5}};
  s.enableIpv6 = true;
  s.sniff = false;
  s.testUrl = "https://example.com/204";
  s.testUrlScheme = 2;
  s.testTimeout = 3000;
  s.testConcurrency = 4;
  s.testMode = "tcp";
  s.sortAfterTest = "latency";
  s.speedTestUrl = "https://example.com/down";
  s.speedTestSeconds = 20;
  s.speedTestMb = 100;
  s.hotkeys = {{"tun", "Ctrl+T"}, {"showWindow", "Win+Alt+S"}};
  s.trayItems = std::vector<std::string>{"quick", "mode"};
  s.trayScheme = 2;
  s.nodeView = "grid";
  s.mica = true;
  s.background = "bg.png";
  s.backgroundOpacity = 60;
  s.backgroundBlur = "strong";
  s.subUserAgent = "ua/1";
  s.subUpdateByProxy = true;
  s.subAutoUpdate = false;
  s.subUpdateHours = 24;
  s.autoCheckUpdate = true;
  s.updateMode = "off";
  s.updateIgnored = "v9.9.9";
  // Out of numeric order, so a reader or writer that sorted the ids would fail.
  s.trayHiddenGroups = {3, 1};
  s.trayNodesFolded = true;
  s.countrySource = "server";
  s.countryNoticeShown = true;
  s.ruleTipShown = true;
  s.logLevel = "debug";
  s.logToFile = true;
  s.logFileMaxMb = 20;
  // Zero has to be written out, since a key left out reads back as the default.
  s.logKeepDays = 0;
  s.logViewLimit = 1000;
  s.connectOnStart = true;
  s.autoStart = true;
  s.autoStartConnect = false;
  s.closeToTray = false;
  s.findProcess = true;
  return s;
}

// Covers values before and after normalisation, as the JSON layer must not correct anything
// itself. Writing the decoded value again also checks that the text is stable, not only the
// fields.
TEST(SettingsJson, EveryFieldRoundTrips) {
  for (Settings s : {everyFieldSet(), normalized(everyFieldSet()), normalized(DefaultSettings())}) {
    const std::string text = write(s, true);
    Settings back = decode(text);
    EXPECT_EQ(back, s) << text;
    EXPECT_EQ(write(back, true), text);
  }
}

// Normalising empties these fields, so a normalised value cannot test them. They must survive a
// plain write and read, or an old rule text could be lost before it is converted.
TEST(SettingsJson, LegacyFieldsRoundTripUntilNormalised) {
  Settings s = DefaultSettings();
  s.directRules = "a.com";
  s.proxyRules = "b.com";
  s.blockRules = "c.com";
  s.bypassDns = "direct";
  EXPECT_EQ(decode(write(s)), s);
}

// Absent and empty are two different states: an absent list leaves the key out, while an empty one
// is written as []. Dropping the empty list would turn it into an absent one at the next load.
TEST(SettingsJson, TrayItemsAbsentEmptyAndSet) {
  struct Case {
    std::optional<std::vector<std::string>> items;
    const char* written;  // nullptr: key left out
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {std::vector<std::string>{}, R"("trayItems":[])"},
      {std::vector<std::string>{"quick"}, R"("trayItems":["quick"])"},
  };
  for (const auto& c : cases) {
    Settings s = normalized(DefaultSettings());
    s.trayItems = c.items;
    const std::string text = write(s);
    if (c.written) {
      EXPECT_NE(text.find(c.written), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("trayItems"), std::string::npos) << text;
    }
    // Stored, read back and normalised as the store does on start.
    Settings back = normalized(decode(text));
    // trayScheme was already set by the first normalisation, so the empty list does not gain
    // "speed", "traffic" and "restart" on the way back.
    EXPECT_EQ(back.trayItems, c.items);
  }
}

TEST(SettingsJson, MarkersSurviveTheStoreCycle) {
  // A file without themeScale migrates once; what is then written does not
  // migrate again.
  Settings first = normalized(decode(R"({"lightLevel": 100, "darkLevel": 0})"));
  EXPECT_EQ(first.lightLevel, 72);
  EXPECT_EQ(first.darkLevel, 21);
  // If the marker were not written, the light level of 72 would be taken for an old-scale value
  // and converted a second time.
  Settings second = normalized(decode(write(first, true)));
  EXPECT_EQ(second, first);

  // A file written before the DNS and defaults migrations carries zero
  // markers, which are left out when written.
  Settings old = normalized(decode(R"({"themeScale": 2, "dnsScheme": 0, "defaultsScheme": 0, "testTimeout": 5000,
                                       "directDns": "223.5.5.5"})"));
  EXPECT_EQ(old.testTimeout, 8000);
  EXPECT_EQ(old.directDns, kDefaultDirectDns);
  EXPECT_EQ(old.dnsScheme, 1);
  EXPECT_EQ(old.defaultsScheme, 1);
}

// ---- Targets --------------------------------------------------------------------

TEST(Final, Table) {
  // Final accepts "direct" and a policy or node with an id above 0, all in exact case. Everything
  // else, "block" included, resolves to "proxy", so the caller gets a usable target even from
  // settings that were never normalised.
  const std::pair<const char*, const char*> cases[] = {
      {"", "proxy"},         {"proxy", "proxy"},       {"block", "proxy"},     {"direct", "direct"},
      {"Direct", "proxy"},   {"policy:7", "policy:7"}, {"policy:0", "proxy"},  {"policy:", "proxy"},
      {"policy:x", "proxy"}, {"policy", "proxy"},      {"node:12", "node:12"}, {"node:0", "proxy"},
      {"node:", "proxy"},
  };
  for (const auto& [target, want] : cases) {
    Settings s;
    s.finalTarget = target;
    EXPECT_EQ(s.Final(), want) << target;
  }
}

// Makes one rule for each rule target and one scene for each scene target, in the given order. The
// scene name "x" is a placeholder that fillDefaults would not keep, so these values go straight to
// the target operations.
Settings withTargets(std::vector<std::string> ruleTargets, std::vector<std::string> sceneTargets,
                     std::string finalTarget) {
  Settings s;
  for (auto& t : ruleTargets) s.rules.push_back(plain("suffix", {"a.com"}, std::move(t)));
  for (auto& t : sceneTargets) s.scenes.push_back(Scene{"x", true, std::move(t)});
  s.finalTarget = std::move(finalTarget);
  return s;
}

struct TargetsCase {
  const char* name;
  Settings in;
  Settings want;
  bool changed;
};

// Checks the returned flag as well as the content, so an operation that edits but reports no
// change fails, and so does the reverse.
void expectTargets(const TargetsCase& c, const std::function<bool(Settings&)>& op) {
  Settings got = c.in;
  EXPECT_EQ(op(got), c.changed) << c.name;
  EXPECT_EQ(write(got), write(c.want)) << c.name;
}

TEST(DropPolicy, Table) {
  // Ids are compared whole: dropping 5 leaves policy:50, policy:15 and node:5 alone. A dropped
  // target becomes "proxy" in rules and scenes, but the final target becomes empty.
  const TargetsCase cases[] = {
      {"only the exact id",
       withTargets({"policy:5", "policy:50", "node:5", "direct", ""}, {"policy:5", "policy:15"}, "policy:5"),
       withTargets({"proxy", "policy:50", "node:5", "direct", ""}, {"proxy", "policy:15"}, ""), true},
      {"nothing to drop", withTargets({"policy:50"}, {"direct"}, "policy:55"),
       withTargets({"policy:50"}, {"direct"}, "policy:55"), false},
      {"final target alone", withTargets({}, {}, "policy:5"), withTargets({}, {}, ""), true},
  };
  for (const auto& c : cases) expectTargets(c, [](Settings& s) { return s.DropPolicy(5); });
}

TEST(RemapTargets, Table) {
  IDMap ids;
  ids.Policies = {{1, 11}};
  ids.Nodes = {{3, 33}, {4, 0}};
  // With empty maps no id is known, so each valid reference falls back to proxy. "node:0" and
  // "policy:x" hold no valid id, are not treated as references and stay as they are.
  const TargetsCase cases[] = {
      {"empty maps turn every policy and node into proxy",
       withTargets({"policy:1", "node:3", "direct", "block", "proxy", ""}, {"node:3", "direct"}, "policy:1"),
       withTargets({"proxy", "proxy", "direct", "block", "proxy", ""}, {"proxy", "direct"}, ""), true},
      {"unchanged", withTargets({"direct", "node:0", "policy:x"}, {"block"}, "direct"),
       withTargets({"direct", "node:0", "policy:x"}, {"block"}, "direct"), false},
  };
  for (const auto& c : cases) expectTargets(c, [](Settings& s) { return s.RemapTargets(IDMap{}); });

  // policy:1 becomes policy:11 and node:3 becomes node:33, while policy:9 and node:9 are not in
  // the map and turn into "proxy", just like node:4, which maps to 0.
  const TargetsCase mapped[] = {
      {"ids follow the map", withTargets({"policy:1", "policy:9", "node:3", "node:4", "node:9"}, {"node:3"}, "node:4"),
       // a node mapped to 0 is gone
       withTargets({"policy:11", "proxy", "node:33", "proxy", "proxy"}, {"node:33"}, ""), true},
  };
  for (const auto& c : mapped) expectTargets(c, [&](Settings& s) { return s.RemapTargets(ids); });
}

// The callback sees rule targets first, then scene targets, then the final one. The ads step is
// included with its empty target, so a callback has to cope with an empty string.
TEST(MapTargets, StepsArePassedAndProxyFinalIsStoredEmpty) {
  Settings s = withTargets({"a"}, {"b"}, "c");
  s.rules.push_back(Rule{.kind = "ads"});
  std::vector<std::string> seen;
  bool changed = s.MapTargets([&](const std::string& t) {
    seen.push_back(t);
    return t == "c" ? std::string("proxy") : t;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(s.finalTarget, "");

  // An empty final target is not passed.
  seen.clear();
  // The first call left the final target empty, so only three targets are visited now, and
  // returning them unchanged must report false.
  EXPECT_FALSE(s.MapTargets([&](const std::string& t) {
    seen.push_back(t);
    return t;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b"}));
}

// 5 and 2 become 50 and 20 in place, 9 has no mapping and is dropped, and the repeated 2 stays
// repeated. An empty map therefore clears the list.
TEST(RemapGroups, KeepsOrderDropsUnknown) {
  Settings s;
  s.trayHiddenGroups = {5, 2, 9, 2};
  IDMap ids;
  ids.Groups = {{2, 20}, {5, 50}};
  s.RemapGroups(ids);
  EXPECT_EQ(s.trayHiddenGroups, (std::vector<std::int64_t>{50, 20, 20}));
  s.RemapGroups(IDMap{});
  EXPECT_TRUE(s.trayHiddenGroups.empty());
}

}  // namespace
}  // namespace corvane::store

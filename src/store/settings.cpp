/*
 * Reads and writes the settings record as JSON, brings its values into range, and rewrites routing
 * targets across it. One field table drives both JSON directions. decodeSettingsFile lays a file
 * over DefaultSettings but does not normalise the result; that is the work of fillDefaults, which
 * runs the migrations whose markers are behind and then settles the rule and scene lists. Its
 * steps depend on their order, since some prepare the input of later ones. DropPolicy and
 * RemapTargets both go through MapTargets, which keeps the rule that a final target of "proxy" is
 * stored as empty.
 */
#include "store/settings.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "common/json_fields.h"
#include "common/text.h"
#include "store/defaults.h"
#include "store/upkeep.h"

namespace corvane::store {

using common::field;
using common::Omit;
using common::readFields;
using common::writeFields;

namespace {

// One table drives writing and reading, in the order the keys are written.
constexpr auto kSettingsFields = std::tuple{
    field("theme", &Settings::theme),
    field("accentColor", &Settings::accentColor),
    field("themeStyle", &Settings::themeStyle, Omit::Empty),
    field("accentColor2", &Settings::accentColor2, Omit::Empty),
    field("language", &Settings::language),
    field("lightLevel", &Settings::lightLevel),
    field("darkLevel", &Settings::darkLevel),
    field("themeScale", &Settings::themeScale),
    field("recentColors", &Settings::recentColors, Omit::Empty),
    field("listenAddress", &Settings::listenAddress),
    field("mixedPort", &Settings::mixedPort),
    field("allowLan", &Settings::allowLan),
    field("systemProxy", &Settings::systemProxy),
    field("tunEnabled", &Settings::tunEnabled),
    field("tunStack", &Settings::tunStack),
    field("tunStrictRoute", &Settings::tunStrictRoute),
    field("tunMtu", &Settings::tunMtu),
    field("tunFakeIp", &Settings::tunFakeIp),
    field("fakeIpExclude", &Settings::fakeIpExclude),
    field("tunExclude", &Settings::tunExclude),
    field("routeMode", &Settings::routeMode),
    field("blockAds", &Settings::blockAds),
    field("adBlockSource", &Settings::adBlockSource, Omit::Empty),
    field("rules", &Settings::rules),
    field("scenes", &Settings::scenes),
    field("finalTarget", &Settings::finalTarget, Omit::Empty),
    field("directRules", &Settings::directRules, Omit::Empty),
    field("proxyRules", &Settings::proxyRules, Omit::Empty),
    field("blockRules", &Settings::blockRules, Omit::Empty),
    field("ruleSetMirror", &Settings::ruleSetMirror),
    field("routeView", &Settings::routeView, Omit::Empty),
    field("routeHideOff", &Settings::routeHideOff, Omit::Empty),
    field("bypassResolve", &Settings::bypassResolve, Omit::Empty),
    field("bypassDns", &Settings::bypassDns, Omit::Empty),
    field("remoteDns", &Settings::remoteDns),
    field("directDns", &Settings::directDns),
    field("dnsScheme", &Settings::dnsScheme, Omit::Empty),
    field("defaultsScheme", &Settings::defaultsScheme, Omit::Empty),
    field("dnsOverrides", &Settings::dnsOverrides, Omit::Empty),
    field("enableIpv6", &Settings::enableIpv6),
    field("sniff", &Settings::sniff),
    field("testUrl", &Settings::testUrl),
    field("testUrlScheme", &Settings::testUrlScheme, Omit::Empty),
    field("testTimeout", &Settings::testTimeout),
    field("testConcurrency", &Settings::testConcurrency),
    field("testMode", &Settings::testMode),
    field("sortAfterTest", &Settings::sortAfterTest),
    field("speedTestUrl", &Settings::speedTestUrl, Omit::Empty),
    field("speedTestSeconds", &Settings::speedTestSeconds, Omit::Empty),
    field("speedTestMb", &Settings::speedTestMb, Omit::Empty),
    field("hotkeys", &Settings::hotkeys, Omit::Empty),
    // Absent is left out; present and empty is written as [] (no parts).
    field("trayItems", &Settings::trayItems, Omit::Empty),
    field("trayScheme", &Settings::trayScheme, Omit::Empty),
    field("nodeView", &Settings::nodeView, Omit::Empty),
    field("mica", &Settings::mica, Omit::Empty),
    field("background", &Settings::background, Omit::Empty),
    field("backgroundOpacity", &Settings::backgroundOpacity, Omit::Empty),
    field("backgroundBlur", &Settings::backgroundBlur, Omit::Empty),
    field("subUserAgent", &Settings::subUserAgent),
    field("subUpdateByProxy", &Settings::subUpdateByProxy),
    field("subAutoUpdate", &Settings::subAutoUpdate),
    field("subUpdateHours", &Settings::subUpdateHours),
    field("autoCheckUpdate", &Settings::autoCheckUpdate),
    field("updateMode", &Settings::updateMode, Omit::Empty),
    field("updateIgnored", &Settings::updateIgnored, Omit::Empty),
    field("trayHiddenGroups", &Settings::trayHiddenGroups, Omit::Empty),
    field("trayNodesFolded", &Settings::trayNodesFolded, Omit::Empty),
    field("countrySource", &Settings::countrySource),
    field("countryNoticeShown", &Settings::countryNoticeShown),
    field("ruleTipShown", &Settings::ruleTipShown),
    field("logLevel", &Settings::logLevel),
    field("logToFile", &Settings::logToFile),
    field("logFileMaxMb", &Settings::logFileMaxMb),
    field("logKeepDays", &Settings::logKeepDays),
    field("logViewLimit", &Settings::logViewLimit),
    field("connectOnStart", &Settings::connectOnStart),
    field("autoStart", &Settings::autoStart),
    field("autoStartConnect", &Settings::autoStartConnect),
    field("closeToTray", &Settings::closeToTray),
    field("findProcess", &Settings::findProcess),
};

// Stored levels below scale 2 used a wider range for the light theme and a
// steeper one for the dark theme.
void migrateLevels(Settings& s) {
  // Scales by 80/155 and shifts by 20; adding 0.5 before truncating rounds to the nearest whole
  // number, as the level is not negative here. For example 0 becomes 20, and 40 becomes 21 + 20 =
  // 41.
  const double light = static_cast<double>(s.lightLevel);
  s.lightLevel = static_cast<std::int64_t>(std::trunc(light * 80 / 155 + 0.5)) + 20;
  // Only the distance below 60 shrinks, so 60 and above stay as they are. A level of 29 lies 31
  // below, 31 / 1.55 is 20, and the result is 40.
  if (s.darkLevel < 60) {
    const double dark = static_cast<double>(60 - s.darkLevel);
    s.darkLevel = 60 - static_cast<std::int64_t>(std::trunc(dark / 1.55 + 0.5));
  }
  // Without the raised marker the next pass would convert again: a light level of 0 would go to 20
  // and then to 30.
  s.themeScale = kThemeScale;
}

void migrateTestURL(Settings& s) {
  // Any other address counts as the user's choice and is kept.
  if (s.testUrl.empty() || s.testUrl == kFormerTestUrl) s.testUrl = std::string(kDefaultTestUrl);
  s.testUrlScheme = kTestUrlScheme;
}

// Older versions stored the direct resolver as plain DNS; a value the user
// chose stays as written.
void migrateDNS(Settings& s) {
  std::string_view d = common::trimSpace(s.directDns);
  if (d.empty() || d == kLegacyDirectDnsAddress || d == "udp://" + std::string(kLegacyDirectDnsAddress)) {
    s.directDns = std::string(kDefaultDirectDns);
  }
  s.dnsScheme = kDnsScheme;
}

// Switches automatic subscription updates on whatever was stored, and moves a timeout of 5000 to
// 8000; 3000, say, stays. Because the marker is raised at the end, a user who switches updates off
// afterwards is not overruled by the next pass.
void migrateDefaults(Settings& s) {
  s.subAutoUpdate = true;
  if (s.testTimeout == 5000 || s.testTimeout <= 0) s.testTimeout = 8000;
  s.defaultsScheme = kDefaultsScheme;
}

// Parts added to the tray menu since; an absent list already shows them.
void migrateTray(Settings& s) {
  // Missing parts are appended in the order of the inner list, and those already there keep their
  // place: {"traffic"} becomes {"traffic", "speed", "restart"}. Once the marker is raised, a part
  // the user removes is not added again.
  if (s.trayItems) {
    for (std::string_view part : {"speed", "traffic", "restart"}) {
      if (std::find(s.trayItems->begin(), s.trayItems->end(), part) == s.trayItems->end()) {
        s.trayItems->emplace_back(part);
      }
    }
  }
  s.trayScheme = kTrayScheme;
}

// Checks both ends and a minimum length of 33 characters. The text between the ends is not looked
// at, so strings that differ only there all match.
bool isLegacySubUserAgent(std::string_view ua) {
  return common::hasPrefix(ua, kLegacySubUserAgentPrefix) && ua.size() >= 33 &&
         common::hasSuffix(ua, kLegacySubUserAgentSuffix);
}

// Only a truly empty string is replaced; one made of blanks stays as it is.
void defaultWhenEmpty(std::string& v, const std::string& def) {
  if (v.empty()) v = def;
}

// For numbers where zero has no use. logKeepDays must not go through here, because its 0 means
// keeping logs for ever.
void defaultWhenNotPositive(std::int64_t& v, std::int64_t def) {
  if (v <= 0) v = def;
}

}  // namespace

// Serves both as the base a stored file is read over and as the source of fallbacks in
// fillDefaults. Fields not set here keep the zero, false or empty value of their declaration;
// trayItems stays absent, which shows every part of the tray menu.
Settings DefaultSettings() {
  Settings s;
  s.theme = "auto";
  s.accentColor = "#F472B6";
  s.accentColor2 = "#60A5FA";
  s.language = "zh-CN";
  s.lightLevel = 20;
  s.darkLevel = 60;
  // This and the other markers start at their current values, so a fresh record passes through
  // fillDefaults without being migrated.
  s.themeScale = kThemeScale;
  s.listenAddress = "127.0.0.1";
  s.mixedPort = 2030;
  s.systemProxy = true;
  s.tunStack = "mixed";
  s.tunStrictRoute = true;
  s.tunMtu = 9000;
  s.tunFakeIp = true;
  s.fakeIpExclude = std::string(kDefaultFakeIpExclude);
  s.routeMode = "global";
  s.rules = {};
  s.scenes = DefaultScenes();
  s.ruleSetMirror = "local";
  s.bypassResolve = "smart";
  s.remoteDns = std::string(kDefaultRemoteDns);
  s.directDns = std::string(kDefaultDirectDns);
  s.dnsScheme = kDnsScheme;
  s.defaultsScheme = kDefaultsScheme;
  s.sniff = true;
  s.testUrl = std::string(kDefaultTestUrl);
  s.testUrlScheme = kTestUrlScheme;
  s.testTimeout = 8000;
  s.testConcurrency = 16;
  s.testMode = "url";
  s.trayScheme = kTrayScheme;
  s.subUserAgent = std::string(kDefaultSubUserAgent);
  s.subAutoUpdate = true;
  s.subUpdateHours = 12;
  s.countrySource = "exit";
  s.logLevel = "info";
  s.logFileMaxMb = 10;
  s.logKeepDays = 7;
  s.logViewLimit = 500;
  s.autoStartConnect = true;
  s.closeToTray = true;
  return s;
}

// Safe to repeat on its own migrations, since each one raises its marker.
void Settings::fillDefaults() {
  const Settings def = DefaultSettings();

  if (routeView == "apps") routeView = "cards";

  defaultWhenEmpty(theme, def.theme);
  defaultWhenEmpty(accentColor2, def.accentColor2);
  // Unknown styles become empty, which is a valid value and leaves the key out of the file.
  if (themeStyle != "duo") themeStyle.clear();
  defaultWhenEmpty(accentColor, def.accentColor);
  defaultWhenEmpty(language, def.language);
  defaultWhenEmpty(listenAddress, def.listenAddress);

  if (mixedPort < 1 || mixedPort > 65535) mixedPort = def.mixedPort;
  defaultWhenEmpty(tunStack, def.tunStack);
  defaultWhenNotPositive(tunMtu, def.tunMtu);

  if (routeMode != "rule" && routeMode != "direct") routeMode = "global";

  // Final gives "proxy" for everything but "direct" and policy or node targets with a non-zero id.
  // So "proxy", "block" and "policy:0" are all stored as empty, leaving one form for one meaning.
  if (Final() == kTargetProxy) finalTarget.clear();

  // Must come before migrateLevels, whose rounding of the light level relies on there being no
  // negative value.
  lightLevel = std::clamp<std::int64_t>(lightLevel, 0, 100);
  darkLevel = std::clamp<std::int64_t>(darkLevel, 0, 100);

  // Each migration runs only while its marker is behind and raises the marker itself. A marker
  // above the current value is left alone.
  if (themeScale < kThemeScale) migrateLevels(*this);
  if (testUrlScheme < kTestUrlScheme) migrateTestURL(*this);
  if (dnsScheme < kDnsScheme) migrateDNS(*this);
  if (defaultsScheme < kDefaultsScheme) migrateDefaults(*this);
  if (trayScheme < kTrayScheme) migrateTray(*this);

  // Works on the whole record ahead of the list steps below, so whatever it leaves in rules and
  // scenes goes through them too.
  migrateRules(*this);

  // The scenes come first because placeSteps takes the merged list. On the next line the innermost
  // call runs first: splitSteam, then cleanRules on its result, then placeSteps.
  scenes = mergeScenes(scenes);
  rules = placeSteps(cleanRules(splitSteam(rules)), scenes);

  defaultWhenEmpty(ruleSetMirror, def.ruleSetMirror);

  // The legacy value counts only when bypassResolve is empty. This has to happen before bypassDns
  // is cleared and before the check below turns an empty bypassResolve into "smart".
  if (bypassResolve.empty() && bypassDns == "direct") bypassResolve = "direct";
  bypassDns.clear();
  if (bypassResolve != "direct" && bypassResolve != "remote") bypassResolve = "smart";

  defaultWhenEmpty(remoteDns, def.remoteDns);
  defaultWhenEmpty(directDns, def.directDns);
  defaultWhenEmpty(testUrl, def.testUrl);
  defaultWhenNotPositive(testTimeout, def.testTimeout);
  defaultWhenNotPositive(testConcurrency, def.testConcurrency);

  if (testMode != "tcp") testMode = "url";
  // Here empty is one of the valid values, so an unknown one is cleared rather than replaced by a
  // default.
  if (sortAfterTest != "none" && sortAfterTest != "default" && sortAfterTest != "latency") sortAfterTest.clear();

  if (subUserAgent.empty() || isLegacySubUserAgent(subUserAgent)) subUserAgent = def.subUserAgent;

  if (countrySource != "server") countrySource = "exit";
  defaultWhenNotPositive(subUpdateHours, def.subUpdateHours);
  defaultWhenEmpty(logLevel, def.logLevel);
  defaultWhenNotPositive(logFileMaxMb, def.logFileMaxMb);
  // Zero is kept, as it means for ever, and a negative count is read the same way.
  if (logKeepDays < 0) logKeepDays = 0;
  defaultWhenNotPositive(logViewLimit, def.logViewLimit);
}

std::string Settings::Final() const {
  if (finalTarget == kTargetDirect) return std::string(kTargetDirect);
  // A negative id counts as non-zero, so "policy:-3" is accepted. The stored text is returned as
  // it is, not rebuilt from the parsed id.
  if (TargetPolicy(finalTarget) != 0 || TargetNode(finalTarget) != 0) return finalTarget;
  return std::string(kTargetProxy);
}

// fn also sees the empty target of an "ads" or "scene" step, so it must hand back texts it does
// not handle unchanged, as both callers below do.
bool Settings::MapTargets(const std::function<std::string(const std::string&)>& fn) {
  bool changed = false;
  auto apply = [&](std::string& target) {
    std::string next = fn(target);
    if (next != target) {
      target = std::move(next);
      changed = true;
    }
  };
  for (auto& r : rules) apply(r.target);
  for (auto& sc : scenes) apply(sc.target);
  // An empty finalTarget already means "proxy" and is not shown to fn. If fn answers "proxy", the
  // field is emptied again, the same form fillDefaults stores.
  if (!finalTarget.empty()) {
    apply(finalTarget);
    if (finalTarget == kTargetProxy) finalTarget.clear();
  }
  return changed;
}

bool Settings::DropPolicy(std::int64_t id) {
  const std::string dropped = PolicyTarget(id);
  // Compares the whole text, so with id 7 "policy:7" becomes "proxy" while "node:7" and
  // "policy:70" stay.
  return MapTargets([&](const std::string& t) { return t == dropped ? std::string(kTargetProxy) : t; });
}

bool Settings::RemapTargets(const IDMap& ids) {
  return MapTargets([&](const std::string& t) {
    // A parsed id of 0 means the text is not a policy target, so "direct", "block" and empty
    // targets fall through to the last return. With 3 mapped to 8, "policy:3" becomes "policy:8",
    // and an unmapped "policy:4" becomes "proxy". Each target is mapped once, so swapped ids do
    // not chain.
    if (auto p = TargetPolicy(t); p != 0) {
      auto it = ids.Policies.find(p);
      return it != ids.Policies.end() ? PolicyTarget(it->second) : std::string(kTargetProxy);
    }
    if (auto n = TargetNode(t); n != 0) {
      auto to = IDMap::lookup(ids.Nodes, n);
      // lookup answers with an id rather than an iterator, and 0 stands for a node the import does
      // not know.
      return to != 0 ? NodeTarget(to) : std::string(kTargetProxy);
    }
    return t;
  });
}

void Settings::RemapGroups(const IDMap& ids) {
  // Building a new list keeps the order and looks up only old ids, so a new id that equals another
  // old one is not mapped twice.
  std::vector<std::int64_t> out;
  for (auto id : trayHiddenGroups) {
    if (auto it = ids.Groups.find(id); it != ids.Groups.end()) out.push_back(it->second);
  }
  trayHiddenGroups = std::move(out);
}

void writeJson(common::JsonWriter& w, const Settings& v) { writeFields(w, v, kSettingsFields); }

common::Status readValue(const common::json& v, Settings& out) {
  return readFields(v, out, kSettingsFields, "Settings");
}

common::Result<Settings> decodeSettingsFile(std::string_view text) {
  auto parsed = common::parseJson(text);
  if (!parsed) return common::fail(std::move(parsed.error()));
  // The defaults must be in place before the read, because a key absent from the file leaves its
  // field alone. A themeScale in the file replaces the 0 set below, so levels already on the
  // current scale are not converted again.
  Settings s = DefaultSettings();
  // A file without the key predates the level scale.
  s.themeScale = 0;
  // A value of the wrong type fails the whole file, and the caller gets the error instead of a
  // half-read record.
  if (auto st = readValue(*parsed, s); !st) return common::fail(std::move(st.error()));
  return s;
}

}  // namespace corvane::store

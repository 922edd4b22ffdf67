#pragma once
// The settings record (settings.json): every user setting of the desktop
// program, its defaults, the normalisation every load and save passes
// through with its versioned migrations, and the operations that rewrite
// targets across the whole record.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/profiles.h"
#include "store/routing.h"

namespace corvane::store {

// Current values of the migration markers; a stored marker below its value
// makes that migration run once.
inline constexpr std::int64_t kThemeScale = 2;
inline constexpr std::int64_t kDnsScheme = 1;
inline constexpr std::int64_t kDefaultsScheme = 1;
inline constexpr std::int64_t kTestUrlScheme = 1;
inline constexpr std::int64_t kTrayScheme = 1;

// Members are named by their JSON keys and declared in the order they are
// written. Defaults are those of DefaultSettings, not of this declaration.
struct Settings {
  // Appearance
  std::string theme{};         // "auto", "light" or "dark"
  std::string accentColor{};   // CSS hex colour
  std::string themeStyle{};    // "duo" or empty
  std::string accentColor2{};  // second colour of "duo"
  std::string language{};      // "zh-CN", "zh-TW" or "en"
  std::int64_t lightLevel = 0;
  std::int64_t darkLevel = 0;
  std::int64_t themeScale = 0;  // marker of the level scale
  std::vector<std::string> recentColors{};

  // Local listener and TUN
  std::string listenAddress{};
  std::int64_t mixedPort = 0;
  bool allowLan = false;
  bool systemProxy = false;
  bool tunEnabled = false;
  std::string tunStack{};  // "mixed", "system" or "gvisor"
  bool tunStrictRoute = false;
  std::int64_t tunMtu = 0;
  bool tunFakeIp = false;
  std::string fakeIpExclude{};  // one name per line
  std::string tunExclude{};     // one destination per line, "#" comments

  // Routing
  std::string routeMode{};  // "global", "rule" or "direct"
  bool blockAds = false;
  std::string adBlockSource{};  // empty = the built-in list
  std::vector<Rule> rules{};
  std::vector<Scene> scenes{};
  std::string finalTarget{};  // empty means "proxy"; see Final
  std::string directRules{};  // legacy rule texts, turned into rules
  std::string proxyRules{};
  std::string blockRules{};
  std::string ruleSetMirror{};  // "local" or a URL template with {kind} and {name}
  std::string routeView{};      // "cards" or empty
  bool routeHideOff = false;

  // DNS
  std::string bypassResolve{};  // "smart", "direct" or "remote"
  std::string bypassDns{};      // legacy form of bypassResolve
  std::string remoteDns{};
  std::string directDns{};
  std::int64_t dnsScheme = 0;
  std::int64_t defaultsScheme = 0;
  std::vector<DNSOverride> dnsOverrides{};
  bool enableIpv6 = false;
  bool sniff = false;

  // Tests
  std::string testUrl{};
  std::int64_t testUrlScheme = 0;
  std::int64_t testTimeout = 0;  // ms
  std::int64_t testConcurrency = 0;
  std::string testMode{};       // "url" or "tcp"
  std::string sortAfterTest{};  // "", "none", "default" or "latency"
  std::string speedTestUrl{};   // empty = the built-in download endpoint
  std::int64_t speedTestSeconds = 0;
  std::int64_t speedTestMb = 0;

  // Desktop
  std::map<std::string, std::string> hotkeys{};  // action id -> key combination
  // Absent: every part of the tray menu; present (even empty): the parts shown.
  std::optional<std::vector<std::string>> trayItems{};
  std::int64_t trayScheme = 0;
  std::string nodeView{};  // "grid" or a list
  bool mica = false;
  std::string background{};  // picture file name in the data folder
  std::int64_t backgroundOpacity = 0;
  std::string backgroundBlur{};

  // Subscriptions and updates
  std::string subUserAgent{};
  bool subUpdateByProxy = false;
  bool subAutoUpdate = false;
  std::int64_t subUpdateHours = 0;
  bool autoCheckUpdate = false;
  std::string updateMode{};  // empty = daily check, "off"
  std::string updateIgnored{};
  std::vector<std::int64_t> trayHiddenGroups{};
  bool trayNodesFolded = false;
  std::string countrySource{};  // "exit" or "server"
  bool countryNoticeShown = false;
  bool ruleTipShown = false;

  // Logging and start-up
  std::string logLevel{};  // "debug", "info", "warn" or "error"
  bool logToFile = false;
  std::int64_t logFileMaxMb = 0;
  std::int64_t logKeepDays = 0;  // 0 = for ever
  std::int64_t logViewLimit = 0;
  bool connectOnStart = false;
  bool autoStart = false;
  bool autoStartConnect = false;
  bool closeToTray = false;
  bool findProcess = false;

  // Brings every value into range, runs the due migrations and puts the rule
  // and scene lists into their canonical shape. Never fails.
  void fillDefaults();
  // The same, for settings the store has not stored.
  void Normalize() { fillDefaults(); }

  // The effective final target: "direct", a policy or node target with a
  // non-zero id, or "proxy" for anything else.
  std::string Final() const;

  // Passes every rule target, scene target and a non-empty finalTarget
  // through fn; true when fn changed any.
  bool MapTargets(const std::function<std::string(const std::string&)>& fn);
  // Targets naming the policy group id become "proxy".
  bool DropPolicy(std::int64_t id);
  // Policy and node targets follow an import's id map; those it does not
  // know become "proxy".
  bool RemapTargets(const IDMap& ids);
  // trayHiddenGroups follows the map's groups; unknown ids are dropped.
  void RemapGroups(const IDMap& ids);

  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings DefaultSettings();

// Written with every key in declared order; keys the record marks as
// optional are left out when empty. trayItems is written as [] when present
// and empty, so "no tray parts" survives a restart.
void writeJson(common::JsonWriter& w, const Settings& v);
// Reads over out: absent keys leave their fields as they were.
[[nodiscard]] common::Status readValue(const common::json& v, Settings& out);

// The settings a stored settings.json gives before normalisation: the file
// read over the defaults, with themeScale 0 beforehand so that files older
// than the level scale migrate.
[[nodiscard]] common::Result<Settings> decodeSettingsFile(std::string_view text);

}  // namespace corvane::store

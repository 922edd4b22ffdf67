/*
 * Writes nodes and settings to a backup file, reads such files back and merges the chosen parts
 * into the open store; it also changes and unlocks the node file's encryption. Reading turns a
 * file, sealed or plain, into one document that both inspection and import use. Settings are
 * handled as JSON objects, and each key belongs to one part: rules, appearance or the rest. An
 * import tries the settings merge first, then takes the nodes, and merges again with the new ids
 * before saving. Restarts and connections run on the component's own tasks, which stop with it.
 */
#include "app/backup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>

#include "app/lifecycle.h"
#include "app/settings_apply.h"
#include "app/window.h"
#include "common/files.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/local_time.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "vault/envelope.h"

namespace corvane::app {

using common::field;
using common::json;
using common::Omit;
using i18n::T;

namespace {

constexpr std::string_view kAppName = "Corvane";
constexpr std::string_view kPlatform = "windows";
// The version written on export. When reading, version 1 without a platform is taken as an Android
// backup.
constexpr std::int64_t kVersion = 2;
// android.json is the Android program's own; a larger one is not carried.
constexpr std::size_t kMaxAndroidFile = std::size_t{4} << 20;

// Keys that travel with the rules. A settings key that stands neither here nor in the appearance
// list belongs to the general settings, so a new rules or appearance setting must be added to its
// list.
constexpr std::array<std::string_view, 14> kRulesKeys = {
    "routeMode",     "blockAds",  "adBlockSource", "rules",        "scenes",      "finalTarget", "ruleSetMirror",
    "bypassResolve", "bypassDns", "routeView",     "routeHideOff", "directRules", "proxyRules",  "blockRules",
};
constexpr std::array<std::string_view, 13> kAppearanceKeys = {
    "theme",      "accentColor",  "themeStyle", "accentColor2", "language",   "lightLevel", "darkLevel",
    "themeScale", "recentColors", "nodeView",   "trayItems",    "trayScheme", "mica",
};
// General settings that may be taken from another platform's backup. A general key missing from
// this list is then left out on import, though it is still exported and still restored on the same
// platform.
constexpr std::array<std::string_view, 20> kPortableKeys = {
    "remoteDns",        "directDns",     "dnsOverrides",    "enableIpv6",       "sniff",
    "testUrl",          "testTimeout",   "testConcurrency", "testMode",         "subUserAgent",
    "subUpdateByProxy", "subAutoUpdate", "subUpdateHours",  "countrySource",    "autoCheckUpdate",
    "updateMode",       "sortAfterTest", "speedTestUrl",    "speedTestSeconds", "speedTestMb",
};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

constexpr auto kBackupOptionsFields = std::tuple{
    field("nodes", &BackupOptions::nodes),           field("rules", &BackupOptions::rules),
    field("appearance", &BackupOptions::appearance), field("settings", &BackupOptions::settings),
    field("password", &BackupOptions::password),     field("replace", &BackupOptions::replace),
};

constexpr auto kBackupInfoFields = std::tuple{
    field("encrypted", &BackupInfo::encrypted),
    field("needPassword", &BackupInfo::needPassword),
    field("platform", &BackupInfo::platform),
    field("version", &BackupInfo::version),
    field("hasNodes", &BackupInfo::hasNodes),
    field("hasRules", &BackupInfo::hasRules),
    field("hasAppearance", &BackupInfo::hasAppearance),
    field("hasSettings", &BackupInfo::hasSettings),
    field("summary", &BackupInfo::summary),
    field("rules", &BackupInfo::rules),
    field("androidRules", &BackupInfo::androidRules),
};

// The document as written.
struct BackupFile {
  std::string app;
  std::int64_t version = 0;
  std::string platform;
  // Null for a part that was not chosen, and Omit::Empty then leaves its key out of the file.
  common::SharedJson profiles;
  common::SharedJson settings;
  common::SharedJson android;
};
constexpr auto kBackupFileFields = std::tuple{
    field("app", &BackupFile::app),
    field("version", &BackupFile::version),
    field("platform", &BackupFile::platform, Omit::Empty),
    field("profiles", &BackupFile::profiles, Omit::Empty),
    field("settings", &BackupFile::settings, Omit::Empty),
    field("android", &BackupFile::android, Omit::Empty),
};
void writeJson(common::JsonWriter& w, const BackupFile& v) { common::writeFields(w, v, kBackupFileFields); }

// The document as read: the parts of any JSON kind, judged afterwards.
struct RawBackup {
  std::string app;
  std::int64_t version = 0;
  std::string platform;
  json profiles;
  json settings;
  json android;
};
constexpr auto kRawBackupFields = std::tuple{
    field("app", &RawBackup::app),           field("version", &RawBackup::version),
    field("platform", &RawBackup::platform), field("profiles", &RawBackup::profiles),
    field("settings", &RawBackup::settings), field("android", &RawBackup::android),
};
[[nodiscard]] common::Status readValue(const json& v, RawBackup& out) {
  return common::readFields(v, out, kRawBackupFields, "backupDoc");
}

// Makes an absent part and one written as null the same thing for the code that follows.
std::optional<json> present(json v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

common::Error notABackup() { return common::Error(T("不是有效的备份文件")); }
common::Error damagedSettings() { return common::Error(T("备份里的设置已损坏")); }

// The settings as a JSON object.
[[nodiscard]] common::Result<json> settingsObject(const store::Settings& s) {
  // Goes by way of the text so that the object has exactly the keys the settings' own writer uses,
  // which are the names the key lists hold.
  auto text = common::toJsonText(s);
  if (!text) return common::fail(text.error());
  return common::parseJson(*text);
}

// "Corvane-备份-2006-01-02.json" with the local date.
std::string defaultFileName(common::SysTime now) {
  const std::tm local = common::localTime(now);
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0, so 106 and 0 give "2006-01". A date with a
  // four-digit year takes 11 bytes with its end mark.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return std::string(kAppName) + "-" + T("备份") + "-" + date + ".json";
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

common::Status readValue(const json& v, BackupOptions& out) {
  return common::readFields(v, out, kBackupOptionsFields, "BackupOptions");
}

void writeJson(common::JsonWriter& w, const BackupInfo& v) { common::writeFields(w, v, kBackupInfoFields); }

// ---- The settings parts ---------------------------------------------------------------

SettingsPart settingsPart(std::string_view key) {
  if (among(kRulesKeys, key)) return SettingsPart::Rules;
  if (among(kAppearanceKeys, key)) return SettingsPart::Appearance;
  // A key unknown to both lists lands here, so settings from a newer program are grouped with the
  // general ones and not dropped on export.
  return SettingsPart::Settings;
}

bool portableSetting(std::string_view key) { return among(kPortableKeys, key); }

namespace {

bool chosen(const BackupOptions& opts, SettingsPart part) {
  switch (part) {
    case SettingsPart::Rules: return opts.rules;
    case SettingsPart::Appearance: return opts.appearance;
    case SettingsPart::Settings: return opts.settings;
  }
  return false;
}

}  // namespace

// Copies the keys whose part is chosen. Settings that are not an object give an empty object
// rather than null.
json keepParts(const json& settings, const BackupOptions& opts) {
  json out = json::object();
  if (!settings.is_object()) return out;
  for (const auto& [key, value] : settings.items()) {
    if (chosen(opts, settingsPart(key))) out[key] = value;
  }
  return out;
}

// Lists the keys to take from the backup. Only keys the backup has are listed, so settings it does
// not mention keep their current values, apart from the cases mergeSettings treats itself.
std::vector<std::string> importKeys(const BackupOptions& opts, const BackupDoc& doc) {
  std::vector<std::string> keys;
  if (!doc.settings || !doc.settings->is_object()) return keys;
  const bool ours = doc.platform == kPlatform;
  for (const auto& [key, value] : doc.settings->items()) {
    const SettingsPart part = settingsPart(key);
    bool take = chosen(opts, part);
    // Another platform's route mode means something else there.
    if (part == SettingsPart::Rules && key == "routeMode" && !ours) take = false;
    // From an Android backup "sniff" passes, being portable, while a general key outside that list
    // does not. A backup without a platform counts as foreign too, unless it is this platform's by
    // name.
    if (part == SettingsPart::Settings && !ours && !portableSetting(key)) take = false;
    if (take) keys.push_back(key);
  }
  return keys;
}

// Lays the listed keys over the current settings and reads the result back as settings. It changes
// nothing outside its return value, so ImportBackup can call it once as a trial and again for the
// save.
common::Result<store::Settings> mergeSettings(const json& backup, const std::vector<std::string>& keys,
                                              bool rulesChosen, const store::Settings& current) {
  if (!backup.is_object()) return common::fail(damagedSettings());
  auto target = settingsObject(current);
  if (!target || !target->is_object()) return common::fail(damagedSettings());
  for (const auto& key : keys) {
    if (auto it = backup.find(key); it != backup.end()) (*target)[key] = *it;
  }
  // The legacy key alone: the store migrates it into bypassResolve.
  if (target->contains("bypassDns") && backup.contains("bypassDns") && !backup.contains("bypassResolve")) {
    // The current settings bring their own bypassResolve into target. Left there, it would stand
    // beside the older key and hide that the backup's value still has to be migrated.
    target->erase("bypassResolve");
  }
  // Levels of the older scale: the store's level migration runs on them.
  if ((backup.contains("lightLevel") || backup.contains("darkLevel")) && !backup.contains("themeScale") &&
      std::find(keys.begin(), keys.end(), "lightLevel") != keys.end()) {
    (*target)["themeScale"] = 0;
  }
  // With the rules chosen, a backup that lacks these keys means no rules and no final target.
  // Without this the current ones would survive a restore that was meant to replace them.
  if (rulesChosen) {
    if (!backup.contains("rules")) (*target)["rules"] = json::array();
    if (!backup.contains("finalTarget")) (*target)["finalTarget"] = "";
  }
  // Reading starts from the defaults, so a field that target does not hold, such as an erased
  // bypassResolve, has its default value and not a current one.
  store::Settings out = store::DefaultSettings();
  if (auto read = store::readValue(*target, out); !read) return common::fail(damagedSettings());
  return out;
}

// Finds the test mode of backups that kept it among the Android preferences. A testMode in the
// settings wins, and a value other than "tcp" or "url" gives an empty string, which the caller
// takes as "leave it".
std::string legacyTestMode(const json& settings, const std::optional<json>& android) {
  if (common::findKey(settings, "testMode") || !android || !android->is_object()) return "";
  const json* mode = common::findKey(*android, "latencyMode");
  if (!mode || !mode->is_string()) return "";
  const std::string m = mode->get<std::string>();
  return m == "tcp" || m == "url" ? m : "";
}

// ---- Reading a backup ---------------------------------------------------------------------

common::Result<ReadBackup> readBackup(const std::filesystem::path& path, std::string_view password) {
  auto bytes = common::readDataFile(path, store::kMaxDataFile);
  if (!bytes) return common::fail(bytes.error());
  ReadBackup out;
  std::string text = std::move(*bytes);
  const vault::Parsed parsed = vault::Parse(text);
  if (parsed.isEnvelope) {
    out.sealed = true;
    // Refused before the password is looked at, since the key of such a file is bound to the
    // Windows account and no password would open it.
    if (parsed.envelope.kdf == vault::kKdfWindows) {
      return common::fail(T("这是本机加密保存的 profiles.json，不是备份文件：请在 Corvane 里用「导出配置」生成备份"));
    }
    // Not an error: sealed without a doc tells the callers that a password is needed.
    // InspectBackup reports it as needPassword, and ImportBackup refuses with a request for one.
    if (password.empty()) return out;
    auto opened = vault::Decrypt(password, parsed.envelope);
    if (!opened) {
      if (opened.error().is(vault::kErrWrongPassword)) return common::fail(T("密码错误"));
      return common::fail(opened.error());
    }
    // From here on a sealed file and a plain one take the same path.
    text = std::move(opened->plain);
  }

  auto parsedDoc = common::parseJson(text);
  if (!parsedDoc) return common::fail(notABackup());
  RawBackup raw;
  if (auto read = readValue(*parsedDoc, raw); !read) return common::fail(notABackup());
  BackupDoc doc;
  doc.app = std::move(raw.app);
  doc.version = raw.version;
  doc.platform = std::move(raw.platform);
  doc.settings = present(std::move(raw.settings));
  doc.android = present(std::move(raw.android));
  // A node file has a list under "profiles" where a backup has its node
  // part: such a file is the node part as a whole.
  if (raw.profiles.is_array() || (raw.profiles.is_null() && !doc.settings)) {
    // Reached with neither a node part nor settings, as with {} or a file that holds only
    // "android".
    if (!raw.profiles.is_array()) return common::fail(notABackup());
    // The whole text becomes the node part, since the list needs the keys around it. Version and
    // platform stay unset, and there are no settings to import.
    out.doc = BackupDoc{.app = std::string(kAppName), .profiles = std::move(text)};
    return out;
  }
  if (!raw.profiles.is_null()) {
    // Turned back into text because the store's summary and import functions take the node part as
    // text.
    auto part = common::toJson(raw.profiles);
    if (!part) return common::fail(notABackup());
    doc.profiles = std::move(*part);
  }
  // Marking it as foreign matters for the import: importKeys then leaves out routeMode and the
  // general settings that are not portable.
  if (doc.version == 1 && doc.platform.empty()) doc.platform = "android";
  out.doc = std::move(doc);
  return out;
}

// ---- The component --------------------------------------------------------------------------

Backup::Backup(App& app) : app_(app) {
  // Set before any task can be spawned, so that a fault in the first one is logged as well.
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  Registry& ops = app.ops();
  ops.add("ExportBackup", {"options"}, [this](const BackupOptions& o) { return ExportBackup(o); });
  ops.add("ChooseBackup", [this] { return ChooseBackup(); });
  ops.add("InspectBackup", {"path", "password"},
          [this](const std::string& path, const std::string& password) { return InspectBackup(path, password); });
  ops.add("ImportBackup", {"path", "options"},
          [this](const std::string& path, const BackupOptions& o) { return ImportBackup(path, o); });
  ops.add("SetEncryption", {"mode", "password"},
          [this](const std::string& mode, const std::string& password) { return SetEncryption(mode, password); });
  ops.add("Unlock", {"password"}, [this](const std::string& password) { return Unlock(password); });
}

// The tasks use this component and the application, so they must have ended before the members go.
Backup::~Backup() { stop(); }

void Backup::stop() { tasks_.stopAll(); }

std::filesystem::path Backup::androidPath() const { return app_.dataDir() / kAndroidFile; }

// Builds the complete file contents, sealed if a password is given, before the dialog opens. A
// failure on the way is therefore reported without asking for a file name first.
common::Result<std::string> Backup::ExportBackup(const BackupOptions& opts) {
  if (!opts.nodes && !opts.rules && !opts.appearance && !opts.settings) {
    return common::fail(T("请至少选择一项内容"));
  }
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());

  BackupFile file;
  file.app = kAppName;
  file.version = kVersion;
  file.platform = kPlatform;
  if (opts.nodes) {
    // A failed flush ends the export, so no backup is made from a store that cannot be written.
    if (auto flushed = (*st)->Flush(); !flushed) return common::fail(flushed.error());
    auto data = (*st)->ExportData();
    if (!data) return common::fail(data.error());
    auto part = common::parseJson(*data);
    if (!part) return common::fail(part.error());
    file.profiles = std::make_shared<const json>(std::move(*part));
  }
  if (opts.rules || opts.appearance || opts.settings) {
    auto current = settingsObject((*st)->Settings());
    if (!current) return common::fail(current.error());
    file.settings = std::make_shared<const json>(keepParts(*current, opts));
  }
  if (opts.appearance || opts.settings) {
    // Carried only when it reads as JSON.
    if (auto bytes = common::readDataFile(androidPath(), kMaxAndroidFile)) {
      if (auto android = common::parseJson(*bytes)) file.android = std::make_shared<const json>(std::move(*android));
    }
  }
  auto text = common::toJsonText(file, true);
  if (!text) return common::fail(text.error());
  std::string bytes = std::move(*text);
  if (!opts.password.empty()) {
    // Seals the finished document as a whole, so even its platform and version can be read only
    // after decryption.
    auto sealed = vault::Encrypt(bytes, opts.password);
    if (!sealed) return common::fail(sealed.error());
    bytes = std::move(*sealed);
  }

  shell::SaveFileOptions dialog;
  dialog.title = T("导出配置");
  dialog.defaultName = defaultFileName(app_.clock().now());
  dialog.filters.push_back({"JSON (*.json)", "*.json"});
  // Stands as the result when there is neither a dialog hook nor a window.
  common::Result<std::string> chosen = common::fail("no window");
  if (hooks_.saveDialog) {
    chosen = hooks_.saveDialog(dialog);
  } else if (auto* window = app_.find<WindowOps>(); window && window->host()) {
    chosen = window->host()->SaveFileDialog(dialog);
  }
  if (!chosen) return common::fail(chosen.error());
  std::string path = std::move(*chosen);
  // No file was chosen: this counts as success, with an empty path and nothing written.
  if (path.empty()) return std::string();
  // The ending is compared in lower case, so "a.JSON" stays as it is while "a.bak" becomes
  // "a.bak.json".
  if (!common::toLower(path).ends_with(".json")) path += ".json";
  if (auto written = common::writeFileAtomic(common::pathFromUtf8(path), bytes, 0600); !written) {
    return common::fail(written.error());
  }
  app_.log(T("已导出配置: ") + path);
  return path;
}

common::Result<std::string> Backup::ChooseBackup() {
  shell::OpenFileOptions dialog;
  dialog.title = T("导入配置");
  dialog.filters.push_back({"JSON (*.json)", "*.json"});
  dialog.filters.push_back({T("所有文件 (*.*)"), "*.*"});
  // The hook replaces the window's dialog completely, so no window is needed when it is set.
  if (hooks_.openDialog) return hooks_.openDialog(dialog);
  auto* window = app_.find<WindowOps>();
  auto host = window ? window->host() : nullptr;
  if (!host) return common::fail("no window");
  return host->OpenFileDialog(dialog);
}

// Describes a backup without changing the store. Damaged node data fails the call, while settings
// that cannot be read only leave the rule counts at zero.
common::Result<BackupInfo> Backup::InspectBackup(const std::string& path, const std::string& password) {
  auto read = readBackup(common::pathFromUtf8(path), password);
  if (!read) return common::fail(read.error());
  BackupInfo info;
  info.encrypted = read->sealed;
  if (!read->doc) {
    info.needPassword = true;
    return info;
  }
  const BackupDoc& doc = *read->doc;
  info.platform = doc.platform;
  info.version = doc.version;
  if (doc.profiles) {
    auto summary = store::SummarizeData(*doc.profiles);
    if (!summary) return common::fail(T("备份里的节点数据已损坏"));
    info.hasNodes = true;
    info.summary = *summary;
  }
  if (doc.settings) {
    if (doc.settings->is_object()) {
      // A part counts as present as soon as one of its keys is there, whatever its value.
      for (const auto& [key, value] : doc.settings->items()) {
        switch (settingsPart(key)) {
          case SettingsPart::Rules: info.hasRules = true; break;
          case SettingsPart::Appearance: info.hasAppearance = true; break;
          case SettingsPart::Settings: info.hasSettings = true; break;
        }
      }
    }
    store::Settings s = store::DefaultSettings();
    // Default rules would otherwise be counted as the backup's when it has no "rules" key.
    s.rules.clear();
    if (store::readValue(*doc.settings, s)) {
      s.fillDefaults();
      for (const auto& rule : s.rules) {
        // Steps are not counted as rules. Three entries, one of them a step and one of kind
        // "package", give rules 2 and androidRules 1.
        if (rule.IsStep()) continue;
        ++info.rules;
        if (rule.kind == "package") ++info.androidRules;
      }
    }
  }
  return info;
}

common::Result<std::string> Backup::ImportBackup(const std::string& path, const BackupOptions& opts) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto read = readBackup(common::pathFromUtf8(path), opts.password);
  if (!read) return common::fail(read.error());
  if (!read->doc) return common::fail(T("请输入备份密码"));
  const BackupDoc& doc = *read->doc;

  // False when the file has no settings, even if a settings part was chosen; the summary then does
  // not name that part.
  const bool takeSettings = (opts.rules || opts.appearance || opts.settings) && doc.settings;
  std::vector<std::string> keys;
  if (takeSettings) {
    keys = importKeys(opts, doc);
    // Damaged settings are found before the nodes change.
    if (auto merged = mergeSettings(*doc.settings, keys, opts.rules, (*st)->Settings()); !merged) {
      return common::fail(merged.error());
    }
  }

  std::vector<std::string> summary;
  store::IDMap ids;
  if (opts.nodes && doc.profiles) {
    auto imported = (*st)->ImportData(*doc.profiles, opts.replace);
    if (!imported.ok()) return common::fail(common::errorf(T("导入节点失败: %w"), imported.status.error()));
    // Maps the backup's ids to those the store gave on import. It stays empty when no nodes are
    // imported.
    ids = std::move(imported.value);
    std::int64_t count = 0;
    // Counts what the backup holds, nodes and chains together: 5 nodes and 2 chains are announced
    // as 7.
    if (auto counted = store::SummarizeData(*doc.profiles)) count = counted->nodes + counted->chains;
    summary.push_back(common::sprintf(T("%d 个节点"), count));
  }

  if (takeSettings) {
    if ((opts.appearance || opts.settings) && doc.android) {
      // The Android program's preferences ride along; losing them is no
      // reason to stop the restore.
      if (auto text = common::toJson(*doc.android, true)) {
        (void)common::writeFileAtomic(androidPath(), *text, 0600);
      }
    }
    // Merged anew because the nodes have been imported since the trial, and the settings read now
    // are the ones the store holds after that.
    auto merged = mergeSettings(*doc.settings, keys, opts.rules, (*st)->Settings());
    if (!merged) return common::fail(merged.error());
    // Rule targets and groups in the settings are given by id, so they must follow the nodes to
    // their new ids before the save, or they would point at the backup's numbering.
    merged->RemapTargets(ids);
    merged->RemapGroups(ids);
    if (opts.settings) {
      if (std::string mode = legacyTestMode(*doc.settings, doc.android); !mode.empty()) merged->testMode = mode;
    }
    auto* apply = app_.find<SettingsApply>();
    // SettingsApply is preferred because it also puts the new settings into effect; the store
    // alone just keeps them.
    const common::Status saved = apply ? apply->SaveSettings(std::move(*merged)) : (*st)->SaveSettings(*merged);
    if (!saved) return common::fail(saved.error());
    if (opts.rules) summary.push_back(T("分流规则"));
    if (opts.appearance) summary.push_back(T("外观"));
    if (opts.settings) summary.push_back(T("设置"));
  }

  // Nothing chosen was found, for example when only nodes were asked for and the file holds only
  // settings.
  if (summary.empty()) return common::fail(T("备份里没有选中的内容"));
  // Logged and not returned, since the import has already taken effect in the store.
  if (auto flushed = (*st)->Flush(); !flushed) app_.log(flushed.error().message());
  app_.emitState();
  app_.emitProfiles((*st)->CurrentGroupID());
  if (app_.isRunning()) {
    // On a task, so the import returns its message without waiting for the restart. Stopping the
    // component ends the tasks, which is why this can be used inside.
    tasks_.spawn([this](std::stop_token) {
      if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
    });
  }
  std::string message = T("已导入：") + join(summary, T("、"));
  app_.log(message);
  return message;
}

// ---- Protection of the node file -----------------------------------------------------------

common::Status Backup::SetEncryption(const std::string& mode, const std::string& password) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // A refused change returns here, before the log and the page are told of a new mode.
  if (auto changed = (*st)->SetEncryption(mode, password); !changed) return changed;
  if (mode == store::kEncryptionWindows) {
    app_.log(T("节点和订阅已改为加密保存（跟随 Windows 账户）"));
  } else if (mode == store::kEncryptionPassword) {
    app_.log(T("节点和订阅已改为加密保存（启动密码）"));
  } else {
    app_.log(T("节点和订阅已改为明文保存"));
  }
  app_.emitState();
  return {};
}

common::Status Backup::Unlock(const std::string& password) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // Read before the attempt, because after a successful unlock the store can no longer tell
  // whether this call opened it.
  const bool wasLocked = (*st)->Locked();
  if (auto opened = (*st)->Unlock(password); !opened) return opened;
  app_.log(T("已解锁"));
  app_.emitState();
  app_.emitProfiles((*st)->CurrentGroupID());
  // Only the call that opened the file goes on with the start, and only
  // once: a second unlock must not connect again.
  if (wasLocked && !resumed_.exchange(true)) resumeStart();
  return {};
}

// Makes the connection decision that had to wait while the node file was locked, as the selected
// node is known only once it is open.
void Backup::resumeStart() {
  auto* life = app_.find<Lifecycle>();
  auto st = app_.storeIfOpen();
  if (!life || !st) return;
  const store::Settings s = st->Settings();
  const std::int64_t selected = st->SelectedID();
  // The task hands its stop token on to autoConnect, so stopping the component reaches a
  // connection attempt that is still under way.
  auto connect = [this, life] { tasks_.spawn([life](std::stop_token stop) { life->autoConnect(stop); }); };
  if (app_.autoStarted() && s.autoStartConnect) {
    // A start at log-on with no node selected is recorded as such and ends here; connectOnStart is
    // not looked at in that case.
    if (selected == 0) {
      life->recordAutoStart(kAutoNoNode, "");
    } else {
      // Recorded before the task is spawned, so that this entry comes before whatever the attempt
      // itself may record.
      life->recordAutoStart(kAutoStarted, "");
      connect();
    }
  } else if (s.connectOnStart && selected != 0) {
    // Covers a start by hand, and a start at log-on with autoStartConnect off. No start record is
    // made here.
    connect();
  }
}

}  // namespace corvane::app

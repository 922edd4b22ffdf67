// Backups written by one installation and restored into another, through
// the registry as the page calls them; damaged, sealed and foreign files.
#include "app/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/ops_testing.h"
#include "common/files.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "vault/envelope.h"

namespace corvane::app {
namespace {

using common::json;
namespace fs = std::filesystem;

std::string readText(const fs::path& p) { return common::readFile(p).value_or(""); }

store::Rule rule(std::string value, std::string target) {
  store::Rule r;
  r.kind = "suffix";
  r.values = {std::move(value)};
  r.target = std::move(target);
  return r;
}

json all(std::string password = "", bool replace = false) {
  return {{"nodes", true},    {"rules", true},        {"appearance", true},
          {"settings", true}, {"password", password}, {"replace", replace}};
}

json only(std::string_view part) {
  json o = {{"nodes", false}, {"rules", false}, {"appearance", false}, {"settings", false}};
  o[std::string(part)] = true;
  return o;
}

// The rule targets of the settings, in order (steps have none).
std::vector<std::string> targets(const store::Settings& s) {
  std::vector<std::string> out;
  for (const auto& r : s.rules) {
    if (!r.IsStep()) out.push_back(r.target);
  }
  return out;
}

class BackupTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    openApp();
    auto* backup = app_->find<Backup>();
    backup->hooks().saveDialog = [this](const shell::SaveFileOptions& o) -> common::Result<std::string> {
      offered_ = o.defaultName;
      return saveAnswer_;
    };
    backup->hooks().openDialog = [this](const shell::OpenFileOptions&) -> common::Result<std::string> {
      return saveAnswer_;
    };
  }

  // Fills this installation: a group of two nodes, a policy group of both,
  // rules to a node and to the policy group, the final target the policy
  // group, a hidden tray group, appearance and test settings.
  void fill() {
    group_ = addGroup("Lab");
    auto added = store_->AddProfiles(group_, {testing::socksNode("A", 1081), testing::socksNode("B", 1082)});
    ASSERT_TRUE(added.ok());
    a_ = added.value[0];
    b_ = added.value[1];
    store::Policy p;
    p.name = "Both";
    p.match = "manual";
    p.mode = "select";
    p.members = {a_, b_};
    auto saved = store_->SavePolicy(p);
    ASSERT_TRUE(saved.ok());
    policy_ = saved.value.id;
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.rules = {rule("a.example", store::NodeTarget(b_)), rule("p.example", store::PolicyTarget(policy_)),
                 rule("d.example", "direct")};
      s.finalTarget = store::PolicyTarget(policy_);
      s.trayHiddenGroups = {group_};
      s.theme = "dark";
      s.accentColor = "#112233";
      s.testTimeout = 7000;
      s.mixedPort = 17890;
      return {};
    }));
  }

  // Writes a backup of the chosen parts; its path.
  fs::path exportTo(const json& options, std::string name = "backup.json") {
    saveAnswer_ = common::pathToUtf8(dir_.path() / name);
    json path = ok("ExportBackup", json::array({options}));
    return common::pathFromUtf8(path.get<std::string>());
  }

  // A second installation, empty, in a folder of its own.
  struct Other {
    corvane::testing::TempDir dir;
    std::unique_ptr<App> app;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::shared_ptr<store::Store> store;

    Other() {
      AppOptions o;
      o.baseDir = dir.path();
      app = std::make_unique<App>(std::move(o));
      app->setEvents(events);
      store = store::Store::Open(app->dataDir()).value();
      app->setStore(store);
    }
    Reply call(std::string_view op, const json& args) { return app->ops().call(op, args); }
  };

  // The node file and the settings as they are on disk and in memory.
  std::string snapshot() const {
    return store_->ExportData().value_or("locked") + common::toJsonText(store_->Settings()).value_or("");
  }

  fs::path writeFile(std::string_view name, std::string_view text) {
    const fs::path p = dir_.path() / name;
    EXPECT_TRUE(common::writeFile(p, text));
    return p;
  }

  std::string path(const fs::path& p) const { return common::pathToUtf8(p); }

  std::string saveAnswer_;
  std::string offered_;
  std::int64_t group_ = 0, a_ = 0, b_ = 0, policy_ = 0;
};

// A backup of every part, plain or sealed, restored into an empty
// installation reproduces nodes, policy group, rules with their targets
// (under the new ids), appearance and settings.
TEST_F(BackupTest, RoundTripIntoAnEmptyInstallation) {
  fill();
  app_->setStore(store_);
  for (const std::string password : {"", "s3cret pw"}) {
    const fs::path file = exportTo(all(password), "all-" + std::to_string(password.size()) + ".json");
    const std::string text = readText(file);
    EXPECT_EQ(vault::Parse(text).isEnvelope, !password.empty());

    Other other;
    if (!password.empty()) {
      Reply info = other.call("InspectBackup", {path(file), ""});
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(json::parse(*info)["needPassword"], true);
      Reply refused = other.call("ImportBackup", {path(file), all()});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "请输入备份密码");
    }
    Reply info = other.call("InspectBackup", {path(file), password});
    ASSERT_TRUE(info) << info.error().message();
    json i = json::parse(*info);
    EXPECT_EQ(i["encrypted"], !password.empty());
    EXPECT_EQ(i["needPassword"], false);
    EXPECT_EQ(i["platform"], "windows");
    EXPECT_EQ(i["version"], 2);
    EXPECT_EQ(i["hasNodes"], true);
    EXPECT_EQ(i["hasRules"], true);
    EXPECT_EQ(i["hasAppearance"], true);
    EXPECT_EQ(i["hasSettings"], true);
    EXPECT_EQ(i["summary"]["nodes"], 2);
    EXPECT_EQ(i["summary"]["policies"], 1);
    EXPECT_EQ(i["rules"], 3);

    Reply done = other.call("ImportBackup", {path(file), all(password, true)});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(json::parse(*done), "已导入：2 个节点、分流规则、外观、设置");

    const auto policies = other.store->Policies();
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].name, "Both");
    std::int64_t newB = 0, newGroup = 0;
    for (const auto& p : other.store->Profiles(0)) {
      if (p.name == "B") newB = p.id;
    }
    for (const auto& g : other.store->Groups()) {
      if (g.name == "Lab") newGroup = g.id;
    }
    ASSERT_NE(newB, 0);
    const store::Settings s = other.store->Settings();
    EXPECT_EQ(targets(s),
              (std::vector<std::string>{store::NodeTarget(newB), store::PolicyTarget(policies[0].id), "direct"}));
    EXPECT_EQ(s.finalTarget, store::PolicyTarget(policies[0].id));
    EXPECT_EQ(s.trayHiddenGroups, std::vector<std::int64_t>{newGroup});
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.accentColor, "#112233");
    EXPECT_EQ(s.testTimeout, 7000);
    EXPECT_EQ(s.mixedPort, 17890);
    EXPECT_EQ(other.events->payloads("state").empty(), false);
  }
}

TEST_F(BackupTest, ExportChoicesPathsAndCancel) {
  fill();
  app_->setStore(store_);
  EXPECT_EQ(refused("ExportBackup", json::array({only("none")})), "请至少选择一项内容");

  // The offered name carries the local date.
  const fs::path plain = exportTo(only("nodes"), "nodes");
  EXPECT_EQ(plain.filename(), "nodes.json");
  EXPECT_TRUE(offered_.starts_with("Corvane-备份-")) << offered_;
  EXPECT_TRUE(offered_.ends_with(".json")) << offered_;
  EXPECT_TRUE(testing::logged(*app_, "已导出配置: " + path(plain)));
  json doc = json::parse(readText(plain));
  EXPECT_EQ(doc["app"], "Corvane");
  EXPECT_FALSE(doc.contains("settings"));
  EXPECT_FALSE(doc.contains("android"));
  EXPECT_EQ(doc["profiles"]["profiles"].size(), 2u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  EXPECT_EQ(exportTo(only("rules"), "CAPS.JSON").filename(), "CAPS.JSON");
  json rules = json::parse(readText(dir_.path() / "CAPS.JSON"));
  EXPECT_TRUE(rules["settings"].contains("rules"));
  EXPECT_FALSE(rules["settings"].contains("theme"));
  EXPECT_FALSE(rules["settings"].contains("testTimeout"));
  EXPECT_FALSE(rules.contains("profiles"));

  saveAnswer_ = "";
  EXPECT_EQ(ok("ExportBackup", json::array({all()})), "");
}

// Sealed with the wrong password, cut short, damaged or not a backup at
// all: a clear error and nothing changes.
TEST_F(BackupTest, BadFilesChangeNothing) {
  fill();
  app_->setStore(store_);
  const std::string sealed = readText(exportTo(all("right password")));
  const std::string plain = readText(exportTo(all(), "plain.json"));
  json badNodes = json::parse(plain);
  badNodes["profiles"]["groups"] = "many";
  json badSettings = json::parse(plain);
  badSettings["settings"] = json::array({1});
  // One character of the sealed data changed, in place.
  std::string tampered = sealed;
  const std::size_t at = tampered.find("\"data\"") + 20;
  ASSERT_LT(at, tampered.size());
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  auto own = vault::SealWindows("{}");
  ASSERT_TRUE(own);

  const struct {
    std::string name, text, password, error;
  } cases[] = {
      {"wrong-password", sealed, "wrong password", "密码错误"},
      {"tampered", tampered, "right password", "密码错误"},
      {"cut-sealed", sealed.substr(0, sealed.size() / 2), "right password", "不是有效的备份文件"},
      {"cut-plain", plain.substr(0, plain.size() / 2), "", "不是有效的备份文件"},
      {"not-json", "hello", "", "不是有效的备份文件"},
      {"no-parts", R"({"app":"Corvane","version":2})", "", "不是有效的备份文件"},
      {"own-node-file", *own, "",
       "这是本机加密保存的 profiles.json，不是备份文件：请在 Corvane 里用「导出配置」生成备份"},
      {"bad-settings", badSettings.dump(), "", "备份里的设置已损坏"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    const fs::path file = writeFile(c.name, c.text);
    Reply r = call("ImportBackup", {path(file), all(c.password, true)});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }

  // Damaged nodes: inspection and restore both say so.
  const fs::path file = writeFile("bad-nodes", badNodes.dump());
  EXPECT_EQ(refused("InspectBackup", {path(file), ""}), "备份里的节点数据已损坏");
  EXPECT_TRUE(refused("ImportBackup", {path(file), all("", true)}).starts_with("导入节点失败: ")) << path(file);
  EXPECT_EQ(snapshot(), before);
}

// A node part of null is no node part: the library stays, whether it
// would have been replaced or joined.
TEST_F(BackupTest, NullNodePartKeepsTheLibrary) {
  fill();
  app_->setStore(store_);
  const std::string before = store_->ExportData().value();
  const fs::path bare = writeFile("null.json", R"({"app":"Corvane","version":2,"profiles":null})");
  EXPECT_EQ(refused("ImportBackup", {path(bare), all("", true)}), "不是有效的备份文件");
  const fs::path withSettings =
      writeFile("null-settings.json", R"({"app":"Corvane","version":2,"profiles":null,"settings":{"theme":"light"}})");
  EXPECT_EQ(refused("ImportBackup", {path(withSettings), only("nodes")}), "备份里没有选中的内容");
  json replaced = all("", true);
  EXPECT_EQ(ok("ImportBackup", {path(withSettings), replaced}), "已导入：分流规则、外观、设置");
  EXPECT_EQ(store_->ExportData().value(), before);
  EXPECT_EQ(store_->Settings().theme, "light");
}

// The program's own plain node file restores as a node part.
TEST_F(BackupTest, BareNodeFileRestoresItsNodes) {
  fill();
  app_->setStore(store_);
  ASSERT_TRUE(store_->Flush());
  const fs::path file = writeFile("profiles.json", readText(app_->dataDir() / "profiles.json"));

  Other other;
  Reply info = other.call("InspectBackup", {path(file), ""});
  ASSERT_TRUE(info) << info.error().message();
  json i = json::parse(*info);
  EXPECT_EQ(i["hasNodes"], true);
  EXPECT_EQ(i["version"], 0);
  EXPECT_EQ(i["platform"], "");
  EXPECT_EQ(i["summary"]["nodes"], 2);
  EXPECT_EQ(i["hasRules"], false);

  Reply done = other.call("ImportBackup", {path(file), all()});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(json::parse(*done), "已导入：2 个节点");
  EXPECT_EQ(other.store->Profiles(0).size(), 2u);
}

// An Android backup: only the portable settings, never the route mode, the
// legacy test mode from its own preferences, which are kept aside.
TEST_F(BackupTest, AndroidBackupTakesPortableKeysOnly) {
  app_->setStore(store_);
  const json android = {{"latencyMode", "tcp"}, {"theme", "system"}};
  const json doc = {{"app", "Corvane"},
                    {"version", 1},
                    {"settings",
                     {{"routeMode", "direct"},
                      {"rules", json::array({{{"kind", "package"}, {"values", {"com.example"}}, {"target", "direct"}},
                                             {{"kind", "suffix"}, {"values", {"x.example"}}, {"target", "proxy"}}})},
                      {"remoteDns", "https://9.9.9.9/dns-query"},
                      {"mixedPort", 18000},
                      {"theme", "light"}}},
                    {"android", android}};
  const fs::path file = writeFile("android.json", doc.dump());
  json info = ok("InspectBackup", {path(file), ""});
  EXPECT_EQ(info["platform"], "android");
  EXPECT_EQ(info["version"], 1);
  EXPECT_EQ(info["hasNodes"], false);
  EXPECT_EQ(info["rules"], 2);
  EXPECT_EQ(info["androidRules"], 1);

  const store::Settings before = store_->Settings();
  EXPECT_EQ(ok("ImportBackup", {path(file), all()}), "已导入：分流规则、外观、设置");
  const store::Settings s = store_->Settings();
  EXPECT_EQ(s.routeMode, before.routeMode);
  EXPECT_EQ(s.remoteDns, "https://9.9.9.9/dns-query");
  EXPECT_EQ(s.mixedPort, before.mixedPort);
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.testMode, "tcp");
  EXPECT_EQ(json::parse(readText(app_->dataDir() / kAndroidFile)), android);
}

// Restoring parts without nodes: node and policy targets have no new id, so
// they become the proxy, and hidden tray groups go; a rules part without
// rules clears the rules and the final target.
TEST_F(BackupTest, PartsWithoutNodesLoseTheirTargets) {
  fill();
  app_->setStore(store_);
  const fs::path file = exportTo(all());
  EXPECT_EQ(ok("ImportBackup", {path(file), only("appearance")}), "已导入：外观");
  const store::Settings s = store_->Settings();
  EXPECT_EQ(targets(s), (std::vector<std::string>{"proxy", "proxy", "direct"}));
  EXPECT_EQ(s.finalTarget, "");
  EXPECT_TRUE(s.trayHiddenGroups.empty());
  EXPECT_EQ(store_->Profiles(group_).size(), 2u);

  ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
    s.rules = {rule("a.example", "direct")};
    s.finalTarget = "direct";
    return {};
  }));
  const fs::path noRules =
      writeFile("no-rules.json", R"({"app":"Corvane","version":2,"platform":"windows","settings":{"blockAds":true}})");
  EXPECT_EQ(ok("ImportBackup", {path(noRules), only("rules")}), "已导入：分流规则");
  EXPECT_TRUE(targets(store_->Settings()).empty());
  EXPECT_EQ(store_->Settings().finalTarget, "");
}

// Levels of the older scale come with no scale marker: the store's level
// migration runs on them as it does on an old settings file.
TEST_F(BackupTest, OldLevelsAreMigrated) {
  app_->setStore(store_);
  const fs::path file =
      writeFile("levels.json", R"({"app":"Corvane","version":2,"platform":"windows","settings":{"lightLevel":40}})");
  EXPECT_EQ(ok("ImportBackup", {path(file), only("appearance")}), "已导入：外观");
  store::Settings want = store_->Settings();
  want.lightLevel = 40;
  want.themeScale = 0;
  want.fillDefaults();
  EXPECT_EQ(store_->Settings().lightLevel, want.lightLevel);
  EXPECT_EQ(store_->Settings().themeScale, store::kThemeScale);
}

TEST_F(BackupTest, ChooseBackupAsksForAFile) {
  saveAnswer_ = "/somewhere/b.json";
  EXPECT_EQ(ok("ChooseBackup", json::array()), "/somewhere/b.json");
}

TEST_F(BackupTest, EncryptionModesAreLogged) {
  app_->setStore(store_);
  ASSERT_TRUE(call("SetEncryption", {"password", "long enough"}));
  EXPECT_TRUE(testing::logged(*app_, "节点和订阅已改为加密保存（启动密码）"));
  EXPECT_EQ(store_->Encryption(), "password");
  ASSERT_TRUE(call("SetEncryption", {"", ""}));
  EXPECT_TRUE(testing::logged(*app_, "节点和订阅已改为明文保存"));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"state", "state"}));
}

// Unlocking a password-protected node file at start: a wrong password
// leaves it locked; the right one opens it and lets the start go on, once.
TEST_F(BackupTest, UnlockGoesOnWithTheStartOnce) {
  fill();
  ASSERT_TRUE(store_->SetSelected(a_));
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.connectOnStart = true;
    return {};
  }));
  ASSERT_TRUE(store_->SetEncryption("password", "start secret"));
  store_.reset();
  store_ = store::Store::Open(app_->dataDir()).value();
  ASSERT_TRUE(store_->Locked());
  app_->setStore(store_);

  EXPECT_EQ(refused("Unlock", {"wrong"}), "密码错误");
  EXPECT_TRUE(store_->Locked());
  ASSERT_TRUE(call("Unlock", {"start secret"}));
  ASSERT_TRUE(call("Unlock", {"start secret"}));
  EXPECT_FALSE(store_->Locked());
  EXPECT_EQ(store_->Profiles(group_).size(), 2u);
  EXPECT_EQ(testing::loggedTimes(*app_, "已解锁"), 2u);
  // The connect at start ran once (it fails here: there is no core).
  app_->find<Backup>()->stop();
  EXPECT_EQ(testing::loggedTimes(*app_, "自动连接失败"), 1u);
}

}  // namespace
}  // namespace corvane::app

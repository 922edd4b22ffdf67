// Imports of pasted text, files of links and dropped configuration files,
// and the Clash extras of a dropped file.
#include "app/imports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ops_testing.h"
#include "app/subscriptions.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/format.h"
#include "vault/envelope.h"

namespace corvane::app {
namespace {

using common::json;

// Two links whose names are the parts after "#", A and B. Each ends in a newline, so tests can
// append further lines directly.
const std::string kLinks =
    "trojan://pw@t.example.com:443?security=none&type=tcp#A\n"
    "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388#B\n";

// A2 repeats A in all but the name. Pasting keeps all three nodes, while importing the file as a
// configuration keeps two and reports one duplicate.
const std::string kClash = R"(proxies:
  - {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: pass}
  - {name: B, type: trojan, server: b.example.com, port: 443, password: secret, sni: b.example.com}
  - {name: A2, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: pass}
proxy-groups:
  - {name: Auto, type: url-test, proxies: [A, B]}
dns:
  nameserver: [https://dns.example.net/dns-query]
)";

// The "direct" outbound is no server, so this text yields the single node A.
const std::string kSingBox = R"({"outbounds": [
  {"type": "shadowsocks", "tag": "A", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm", "password": "p"},
  {"type": "direct", "tag": "direct"}
]})";

// Opens the app with a store already set, so operations that wait for the store go on at once.
class ImportsTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openApp());
    app_->setStore(store_);
  }
  // Writes a file into the test's folder and returns its path as UTF-8, the form the operations
  // take.
  std::string file(const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    EXPECT_TRUE(common::writeFile(p, bytes));
    return common::pathToUtf8(p);
  }
};

// Each kind of content the importers read, pasted into a group.
TEST_F(ImportsTest, ImportTextReadsEveryKindOfContent) {
  const std::int64_t g = addGroup("Manual");
  struct Row {
    std::string what;
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"links", kLinks, {"A", "B"}},
      {"base64 list", common::base64::encode(kLinks), {"A", "B"}},
      {"clash", kClash, {"A", "B", "A2"}},
      {"sing-box", kSingBox, {"A"}},
  };
  for (const auto& row : rows) {
    // Empties the group between rows, so the names checked below come from this row alone. The ids
    // are collected first because DeleteProfiles takes a list.
    ASSERT_TRUE(store_->DeleteProfiles([&] {
      std::vector<std::int64_t> ids;
      for (const auto& p : store_->Profiles(g)) ids.push_back(p.id);
      return ids;
    }()));
    // The events are cleared after the deletion; what is left to check is that an import announces
    // exactly one "profiles" event.
    events_->clear();
    EXPECT_EQ(ok("ImportText", {row.text, g}), common::sprintf("已导入 %d 个节点", row.names.size())) << row.what;
    EXPECT_EQ(names(g), row.names) << row.what;
    EXPECT_EQ(eventNames(), std::vector<std::string>{"profiles"}) << row.what;
    // The type in the record must agree with the "type" inside its outbound tree, whichever format
    // the node came from.
    for (const auto& p : store_->Profiles(g)) EXPECT_EQ(p.type, p.outbound.tree()->value("type", "")) << row.what;
  }
}

TEST_F(ImportsTest, ImportTextStoresTheSameLinksTwiceAndNotesSkippedLines) {
  const std::int64_t g = addGroup("Manual");
  ok("ImportText", {kLinks, g});
  // Two good links and one broken line: the import succeeds with 2 nodes and mentions 1 skipped.
  // The names then read A, B, A, B, so the new nodes are appended and not merged.
  json msg = ok("ImportText", {kLinks + "vmess://broken\n", g});
  EXPECT_TRUE(msg.get<std::string>().starts_with("已导入 2 个节点，跳过 1 条（")) << msg;
  EXPECT_EQ(names(g), (std::vector<std::string>{"A", "B", "A", "B"}));

  EXPECT_NE(refused("ImportText", {"hello world", g}), "");
  EXPECT_EQ(refused("ImportText", {kLinks, 9999}), "分组不存在");
  // Still the 4 nodes from before: neither the unreadable text nor the unknown group id added
  // anything.
  EXPECT_EQ(store_->Profiles(g).size(), 4u);
}

// Records made as each node is read are those made from the whole list.
TEST(ReadTextRecordsTest, SameRecordsAsFromTheList) {
  // Covers each format, broken lines between good ones, and texts that fail altogether, including
  // the empty one.
  const std::vector<std::string> texts = {
      kLinks,
      common::base64::encode(kLinks),
      kClash,
      kSingBox,
      "vmess://broken\n" + kLinks + "ss://\n" + kLinks,
      "vmess://broken\n",
      "hello world",
      "",
  };
  for (const std::string& text : texts) {
    content::ContentResult list = content::ParseContent(text);
    // Only the nodes are moved out of the list; its skipped entries and its error are still needed
    // for the comparisons below.
    const std::vector<store::Profile> want = nodeRecords(std::move(list.nodes));
    const TextRecords got = readTextRecords(text);
    EXPECT_EQ(got.records, want) << text;
    EXPECT_EQ(got.skipped, list.skipped) << text;
    // A fatal assertion, since the messages can be compared only if both sides agree on having an
    // error.
    ASSERT_EQ(got.error.has_value(), list.error.has_value()) << text;
    if (got.error) {
      EXPECT_EQ(got.error->message(), list.error->message()) << text;
    }
  }
}

TEST_F(ImportsTest, ImportLinksFileReadsAtMostTwentyMegabytes) {
  const std::int64_t g = addGroup("Manual");
  EXPECT_EQ(ok("ImportLinksFile", {file("links.txt", kLinks), g}), "已导入 2 个节点");
  // The links plus a full limit of spaces exceed the limit by the length of the links. The content
  // would import if it were read, so the size alone causes the refusal.
  const std::string big = file("big.txt", kLinks + std::string(kMaxImportFile, ' '));
  EXPECT_EQ(refused("ImportLinksFile", {big, g}), "“big.txt”超过 20 MB，不是 Corvane 能导入的文件");
  EXPECT_NE(refused("ImportLinksFile", {common::pathToUtf8(dir_.path() / "missing.txt"), g}), "");
}

TEST_F(ImportsTest, InspectFileTellsWhatADroppedFileIs) {
  // A sealed backup must be recognised from its envelope alone, as InspectFile is given no
  // password.
  auto sealed = vault::Encrypt(R"({"nextId":1})", "password1");
  ASSERT_TRUE(sealed);
  std::filesystem::create_directories(dir_.path() / "folder");
  struct Row {
    std::string name;
    std::string bytes;
    std::string kind;   // "" when refused
    std::string error;  // the refusal
    std::string stem;
  };
  // The first two rows sit on either side of the limit: padding to exactly kMaxImportFile bytes is
  // accepted, one byte more is refused. The ".yaml" row expects an empty stem, and "notes.tar.gz"
  // loses only its last extension.
  const std::vector<Row> rows = {
      {"exact.txt", kLinks + std::string(kMaxImportFile - kLinks.size(), ' '), "nodes", "", "exact"},
      {"over.txt", kLinks + std::string(kMaxImportFile - kLinks.size() + 1, ' '), "",
       "“over.txt”超过 20 MB，不是 Corvane 能导入的文件", "over"},
      {"locked.bak", *sealed, "backup", "", "locked"},
      {"profiles.json", R"({"nextId": 7, "groups": []})", "backup", "", "profiles"},
      {"b.json", R"({"app": "CORVANE", "data": {}})", "backup", "", "b"},
      {"nested.yaml", "config:\n  proxies:\n    - {name: A, type: ss}\n", "", "“nested.yaml”里没有可以导入的节点",
       "nested"},
      {"s.json", kSingBox, "config", "", "s"},
      {"empty.json", R"({"outbounds": [], "route": {}})", "", "“empty.json”不是 Corvane 能导入的文件", "empty"},
      {"none.yaml", "proxies:\n  - {name: X, type: unknown}\n", "", "“none.yaml”里没有可以导入的节点", "none"},
      {"sub.txt", "\xEF\xBB\xBF  https://sub.example.com/s?t=1\n", "subscription", "", "sub"},
      {".yaml", kClash, "config", "", ""},
      {"notes.tar.gz", "just words", "", "“notes.tar.gz”不是 Corvane 能导入的文件", "notes.tar"},
      {"folder", "", "", "“folder”是文件夹，请拖入文件", "folder"},
  };
  for (const auto& row : rows) {
    // The folder row must not go through file(), which would try to write a file over the
    // directory made above.
    const std::string path =
        row.name == "folder" ? common::pathToUtf8(dir_.path() / "folder") : file(row.name, row.bytes);
    Reply r = call("InspectFile", {path});
    if (!row.kind.empty()) {
      ASSERT_TRUE(r) << row.name << ": " << r.error().message();
      json got = *common::parseJson(*r);
      EXPECT_EQ(got["kind"], row.kind) << row.name;
      EXPECT_EQ(got["path"], path) << row.name;
      EXPECT_EQ(got["name"], row.stem) << row.name;
      // Only a configuration has a count; for the other kinds the field may be absent, so it isn't
      // read.
      if (row.kind == "config") {
        EXPECT_GT(got["count"].get<int>(), 0) << row.name;
      }
      if (row.kind == "subscription") {
        EXPECT_EQ(got["link"]["url"], "https://sub.example.com/s?t=1");
      }
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
}

TEST_F(ImportsTest, ImportConfigFileMakesAGroupOfTheFileWithoutDuplicates) {
  const std::string path = file("airport.yaml", kClash);
  // Three nodes in the file, A2 equal to A, so 3 - 2 = 1 duplicate is reported.
  EXPECT_EQ(ok("ImportConfigFile", {path}), "已从“airport.yaml”导入 2 个节点（去掉了 1 个重复节点）");
  const std::int64_t g = groupNamed("airport");
  ASSERT_NE(g, 0);
  EXPECT_EQ(store_->CurrentGroupID(), g);
  // An empty URL marks the group as one without a subscription to refresh from.
  EXPECT_TRUE(store_->Group(g)->url.empty());
  EXPECT_EQ(names(g), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"state", "profiles"}));

  // The file's extras wait for the user's choice.
  EXPECT_TRUE(store_->Policies().empty());
  // The preview counts the 2 stored nodes, not the 3 in the file, and finds the extras although
  // the group has no URL to fetch from.
  json preview = ok("ClashPreview", {g, true});
  EXPECT_EQ(preview["nodes"], 2);
  EXPECT_EQ(preview["preview"]["groups"], json({"Auto"}));

  // A file of links is readable but is no configuration, so this operation refuses it.
  EXPECT_EQ(refused("ImportConfigFile", {file("links.txt", kLinks)}), "不是 Clash 或 sing-box 配置文件");
}

TEST_F(ImportsTest, ApplyClashOnAGroupWithoutExtrasOnlyStoresTheSwitches) {
  const std::int64_t g = addGroup("Manual");
  // Null is a successful answer here, different from the refusal an unknown group gets below.
  EXPECT_TRUE(ok("ClashPreview", {g, true}).is_null());
  EXPECT_EQ(ok("ApplyClash", {g, {{"rules", true}}}), "");
  EXPECT_EQ(store_->Group(g)->clash, (store::ClashImport{.rules = true}));
  EXPECT_EQ(refused("ApplyClash", {9999, {{"rules", true}}}), "分组不存在");
}

// Turning the subscription's DNS off removes the group's own DNS before the
// import; an import that changes no routing does not count as a change.
TEST_F(ImportsTest, ApplyClashSwitchesAndRoutingChanges) {
  ok("ImportConfigFile", {file("airport.yaml", kClash)});
  const std::int64_t g = groupNamed("airport");

  // Only groups and the subscription's DNS are switched on, so the summary counts 1 policy group
  // and 0 of both rule sets and DNS overrides.
  EXPECT_EQ(ok("ApplyClash", {g, {{"groups", true}, {"subRemote", true}}}),
            "Clash 订阅：1 个分组代理、0 个规则集、0 条 DNS 复写，已使用订阅专属 DNS");
  EXPECT_TRUE(store_->Group(g)->dns);
  const std::string summary = "Clash 订阅：1 个分组代理";
  // The log line stands for a routing change, as applyClash writes it only when the states before
  // and after differ.
  EXPECT_EQ(testing::loggedTimes(*app_, summary), 1u);

  // The same import again changes nothing in the routing.
  ok("ApplyClash", {g, {{"groups", true}, {"subRemote", true}}});
  // The count staying at 1 shows that the repeated import was taken as no change.
  EXPECT_EQ(testing::loggedTimes(*app_, summary), 1u);

  // subRemote was on in the stored switches and is now off, which is the case that clears the
  // group's DNS.
  ok("ApplyClash", {g, {{"groups", true}}});
  EXPECT_FALSE(store_->Group(g)->dns);
}

}  // namespace
}  // namespace corvane::app

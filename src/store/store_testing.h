#pragma once
// Helpers shared by the store's tests: a store on a fresh folder seeded
// with a document, and short ways to build groups and nodes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "store/store.h"
#include "testing/account_protection.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace corvane::store::testing {

using common::toJsonText;
using corvane::testing::accountProtection;

inline common::SharedJson outboundOf(common::json v) { return std::make_shared<const common::json>(std::move(v)); }

inline Group group(std::int64_t id, std::string name, std::string url = {}) {
  Group g;
  g.id = id;
  g.name = std::move(name);
  g.url = std::move(url);
  return g;
}

// A node whose outbound is {"server": <name>.example, "server_port": port}.
inline Profile node(std::int64_t id, std::int64_t groupId, std::string name, std::string type = "vless",
                    int port = 443) {
  Profile p;
  p.id = id;
  p.groupId = groupId;
  p.type = type;
  p.outbound = outboundOf({{"type", type}, {"server", name + ".example"}, {"server_port", port}});
  p.name = std::move(name);
  return p;
}

inline Profile chain(std::int64_t id, std::int64_t groupId, std::string name, std::vector<std::int64_t> members) {
  Profile p;
  p.id = id;
  p.groupId = groupId;
  p.name = std::move(name);
  p.type = "chain";
  p.outbound = outboundOf(common::json::object());
  p.chain = std::move(members);
  return p;
}

inline std::string readText(const std::filesystem::path& p) {
  auto text = common::readFile(p);
  return text ? *text : std::string("<unreadable: ") + text.error().message() + ">";
}

inline void writeText(const std::filesystem::path& p, std::string_view text) {
  auto st = common::writeFile(p, text);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// A file of the store's testdata folder without its final line breaks.
inline std::string golden(const std::string& name) {
  std::string s = corvane::testing::testdataFile(name);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline std::string documentText(const Data& d) {
  auto text = toJsonText(d, /*indent=*/true);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

inline std::vector<std::int64_t> idsOf(const std::vector<Profile>& nodes) {
  std::vector<std::int64_t> ids;
  for (const auto& p : nodes) ids.push_back(p.id);
  return ids;
}

inline std::vector<std::string> namesOf(const std::vector<Profile>& nodes) {
  std::vector<std::string> names;
  for (const auto& p : nodes) names.push_back(p.name);
  return names;
}

// A temporary folder and a store opened on it, optionally seeded with a
// node-file document (written as profiles.json before opening).
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> open() {
    auto s = Store::Open(dir_.path());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(nullptr);
  }

  std::shared_ptr<Store> openWith(const Data& d) {
    writeText(profilesPath(), documentText(d));
    return open();
  }

  // The document as the node file on disk now holds it.
  Data onDisk() {
    Data d;
    auto doc = common::parseJson(readText(profilesPath()));
    EXPECT_TRUE(doc.has_value());
    if (doc) {
      EXPECT_TRUE(readValue(*doc, d).has_value());
    }
    return d;
  }

  std::filesystem::path profilesPath() const { return dir_.path() / kProfilesFile; }
  std::filesystem::path settingsPath() const { return dir_.path() / kSettingsFile; }

  corvane::testing::TempDir dir_;
};

}  // namespace corvane::store::testing

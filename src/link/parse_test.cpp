#include "link/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "common/json.h"
#include "common/utf8.h"
#include "link/export.h"
#include "link/outbound.h"
#include "testing/result_matchers.h"
#include "testing/testdata.h"

namespace corvane::link {
namespace {

using corvane::testing::Succeeded;

using common::json;

json loadRows() { return json::parse(corvane::testing::testdataFile("links.json")); }

// Each row: a link and either the outbound (and name) it gives or the exact
// error text ("error_prefix" where the URL parser words the rest).
TEST(ParseTest, GoldenLinks) {
  const json rows = loadRows();
  ASSERT_GT(rows.size(), 50u);
  for (const json& row : rows) {
    const std::string link = row.at("link").get<std::string>();
    SCOPED_TRACE(row.at("note").get<std::string>() + ": " + link);
    auto node = Parse(link);
    if (row.contains("error") || row.contains("error_prefix")) {
      ASSERT_FALSE(node.has_value()) << node->outbound.text();
      if (row.contains("error")) {
        EXPECT_EQ(node.error().message(), row["error"].get<std::string>());
      } else {
        EXPECT_TRUE(node.error().message().starts_with(row["error_prefix"].get<std::string>()))
            << node.error().message();
      }
      continue;
    }
    ASSERT_THAT(node, Succeeded());
    EXPECT_EQ(node->outbound.text(), common::canonicalJson(row.at("outbound")));
    if (row.contains("name")) {
      EXPECT_EQ(node->name, row["name"].get<std::string>());
    }
    EXPECT_TRUE(common::validUtf8(node->name));
  }
}

// Every line of a subscription reaches Parse, however broken. Each golden
// link cut short at every position, with a byte taken out, and with a
// byte of invalid UTF-8 and a delimiter or control byte put in at every
// position either fails with a message that is valid text or gives a node
// that keeps the outbound contract, needs no further ForCore, and is
// written back as a link that reads again.
TEST(ParseTest, DamagedLinksKeepTheContract) {
  const json rows = loadRows();
  const std::string_view inserts[] = {"@", ":", "[", "]", "?", "#", "%", "/", ",", "-", ";", "&", "=", " ", "\x01"};
  int nodes = 0;
  int errors = 0;
  for (const json& row : rows) {
    const std::string link = row.at("link").get<std::string>();
    std::vector<std::string> variants;
    for (std::size_t i = 0; i <= link.size(); ++i) {
      variants.push_back(link.substr(0, i));
      if (i < link.size()) variants.push_back(link.substr(0, i) + link.substr(i + 1));
      // One delimiter a position, in turn, keeps the run short.
      const std::string_view c = inserts[i % std::size(inserts)];
      variants.push_back(link.substr(0, i) + std::string(c) + link.substr(i));
      variants.push_back(link.substr(0, i) + "\xff" + link.substr(i));
    }
    for (const std::string& v : variants) {
      auto node = Parse(v);
      if (!node) {
        ++errors;
        ASSERT_TRUE(common::validUtf8(node.error().message())) << v;
        continue;
      }
      ++nodes;
      const common::SharedJson tree = node->outbound.tree();
      const json& o = *tree;
      ASSERT_TRUE(common::validUtf8(node->name)) << v;
      ASSERT_TRUE(o.at("type").is_string()) << v;
      ASSERT_TRUE(o.at("server").is_string() && !o.at("server").get<std::string>().empty()) << v;
      ASSERT_TRUE(o.at("server_port").is_number_integer()) << v;
      const int port = o.at("server_port").get<int>();
      ASSERT_TRUE(port >= 1 && port <= 65535) << v;
      ASSERT_FALSE(o.contains("tag")) << v;
      ASSERT_EQ(common::CompactJson(ForCore(tree)), node->outbound) << v;
      if (auto written = Export(node->name, o)) {
        auto again = Parse(*written);
        ASSERT_TRUE(again.has_value()) << v << " -> " << *written << ": " << again.error().message();
      }
    }
  }
  // Both roads are taken often.
  EXPECT_GT(nodes, 5000);
  EXPECT_GT(errors, 5000);
}

bool allTextValid(const json& v) {
  if (v.is_string()) return common::validUtf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), allTextValid);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!common::validUtf8(it.key()) || !allTextValid(it.value())) return false;
    }
  }
  return true;
}

// However a byte above 0x7f gets into a link (written as it is, escaped in
// either case of hex, or inside base64), the node holds valid UTF-8 only.
TEST(ParseTest, EveryRoadForBytesGivesValidText) {
  using common::base64::encode;
  using common::base64::Encoding;
  const std::string links[] = {
      "trojan://p@h.example.com:443?type=ws&path=/a\xfe&sni=s\xff#n",
      "trojan://p%ff@h.example.com:443?type=ws&path=%2Fa%Fe",
      "vless://id@h.example.com:443?type=ws&host=h%c3&security=tls&sni=%9a",
      "hy2://p%80w@h.example.com:443,1000-2000/?obfs=salamander&obfs-password=%e9",
      "tuic://u%a0:p%B0@h.example.com:443?congestion_control=c%d0",
      "ss://" + encode("aes-256-gcm:p\xffw", Encoding::RawURL) + "@ss.example.com:8388#n",
      "ss://" + encode("aes-256-gcm:pw@ss.example.com:8388/?plugin=p\xff%3Bo%3D\xfe") + "#n",
      "socks5://" + encode("u\xfe:p\xff", Encoding::RawURL) + "@s.example.com:1080",
      "vmess://" + encode("{\"add\":\"h.example.com\",\"port\":443,\"id\":\"i\xff\",\"net\":\"ws\",\"path\":\"/\xfe\","
                          "\"host\":\"\xc3\"}"),
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    auto node = Parse(link);
    ASSERT_THAT(node, Succeeded());
    EXPECT_TRUE(allTextValid(*node->outbound.tree())) << node->outbound.text();
  }
}

TEST(ParseTest, ShadowsocksUserInfoFormsAgree) {
  const std::string forms[] = {
      "ss://2022-blake3-aes-128-gcm:a+b%2Fc@ss.example.com:8388#N",
      "ss://" + common::base64::encode("2022-blake3-aes-128-gcm:a+b/c", common::base64::Encoding::URL) +
          "@ss.example.com:8388#N",
      "ss://2022-blake3-aes-128-gcm%3Aa+b%2Fc@ss.example.com:8388#N",
  };
  std::string first;
  for (const std::string& link : forms) {
    SCOPED_TRACE(link);
    auto node = Parse(link);
    ASSERT_THAT(node, Succeeded());
    EXPECT_EQ(node->name, "N");
    EXPECT_EQ(node->outbound.member("password"), "a+b/c");
    const std::string encoded(node->outbound.text());
    if (first.empty()) first = encoded;
    EXPECT_EQ(encoded, first);
  }
}

TEST(ParseTest, UnnamedNodeNamedFromTypeServerPort) {
  auto node = Parse("  tuic://u:p@t.example.com:9443  ");
  ASSERT_THAT(node, Succeeded());
  EXPECT_EQ(node->name, "tuic t.example.com:9443");
  EXPECT_EQ(node->type(), "tuic");
}

// The host is cleaned once for the link and once more by the URL reader,
// which also takes out a "%20" the first pass joined; a host with nothing
// to clean is read as written.
TEST(ParseTest, HostCleanedBeforeAndInTheUrlReader) {
  const struct {
    const char* link;
    const char* server;
  } cases[] = {
      {"trojan://pw@h%%2020x.example.com:443#n", "hx.example.com"},
      {"trojan://pw@h %20x.example.com :443#n", "hx.example.com"},
      {"trojan://pw%20@hx.example.com:443#n%20", "hx.example.com"},
  };
  for (const auto& c : cases) {
    auto node = Parse(c.link);
    ASSERT_THAT(node, Succeeded()) << c.link;
    EXPECT_EQ(node->outbound.member("server").value_or(json()), c.server) << c.link;
  }
}

// A hy2 link is read again with its first port only; a long one (past the
// room kept on the stack for that) reads the same way as a short one.
TEST(ParseTest, Hysteria2LinksOfAnyLength) {
  for (std::size_t size : {2u, 600u}) {
    const std::string password(size, 'p');
    auto node = Parse("hy2://pw@h.example.com:443,20000-30000/?obfs=salamander&obfs-password=" + password + "#n");
    ASSERT_THAT(node, Succeeded()) << size;
    EXPECT_EQ(node->outbound.text(),
              common::canonicalJson(json{{"type", "hysteria2"},
                                         {"server", "h.example.com"},
                                         {"server_port", 443},
                                         {"password", "pw"},
                                         {"tls", {{"enabled", true}, {"server_name", "h.example.com"}}},
                                         {"server_ports", {"443:443", "20000:30000"}},
                                         {"obfs", {{"type", "salamander"}, {"password", password}}}}))
        << size;
  }
}

TEST(ParseTest, ParsedOutboundIsAlreadyNormalised) {
  auto node = Parse("vless://id@h.example.com:443?security=reality&pbk=K&fp=HelloRandomizedNoALPN&flow=x");
  ASSERT_THAT(node, Succeeded());
  const auto tls = node->outbound.member("tls");
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)["utls"]["fingerprint"], "randomized");
  EXPECT_FALSE(node->outbound.member("flow"));
}

TEST(ParseTest, SecretsStayOutOfErrors) {
  // A parse failure of the URL must not repeat the password.
  for (const char* link : {"trojan://hunter2secret@h.example.com:x1", "ss://aes-256-gcm:hunter2secret@h:bad"}) {
    auto node = Parse(link);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message().find("hunter2secret"), std::string::npos) << node.error().message();
  }
}

}  // namespace
}  // namespace corvane::link

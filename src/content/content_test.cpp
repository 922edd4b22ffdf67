#include "content/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"

namespace corvane::content {
namespace {

using common::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kBom = "\xEF\xBB\xBF";

// name + canonical outbound, one per node.
std::vector<std::string> describe(const std::vector<link::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name + " " + std::string(n.outbound.text()));
  return out;
}

std::string writeClassified(const Classified& c) {
  common::JsonWriter w;
  writeJson(w, c);
  return std::move(w).result().value();
}

const std::string kLinks =
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A\n"
    "trojan://secret@example.com:443?sni=example.com#B\n";

const std::string kClash = R"(proxies:
  - {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: pass}
  - {name: B, type: trojan, server: example.com, port: 443, password: secret, sni: example.com}
)";

const std::string kSingBox = R"({"log": {}, "outbounds": [
  {"type": "shadowsocks", "tag": "A", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm", "password": "pass", "detour": "x"},
  {"type": "direct", "tag": "direct"},
  {"type": "trojan", "tag": "B", "server": "example.com", "server_port": 443, "password": "secret",
   "tls": {"enabled": true, "server_name": "example.com"}}
]})";

const std::string kSingle =
    R"({"type": "shadowsocks", "tag": "A", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm", "password": "pass"})";

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  return out;
}

TEST(ParseContentTest, EveryFormatGivesTheSameNodes) {
  const auto want = ParseContent(kLinks);
  ASSERT_FALSE(want.error) << want.error->message();
  ASSERT_EQ(want.nodes.size(), 2u);

  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain lines", kLinks},
      {"CRLF with BOM", kBom + crlf(kLinks)},
      {"base64", common::base64::encode(kLinks)},
      {"base64 of BOM text", common::base64::encode(kBom + crlf(kLinks))},
      {"base64 with line breaks", common::base64::encode(kLinks).insert(20, "\r\n")},
      {"Clash", kClash},
      {"base64 of Clash", common::base64::encode(kClash)},
      {"sing-box JSON", kSingBox},
  };
  for (const auto& c : cases) {
    const auto got = ParseContent(c.text);
    EXPECT_FALSE(got.error) << c.name;
    EXPECT_THAT(got.skipped, IsEmpty()) << c.name;
    EXPECT_EQ(describe(got.nodes), describe(want.nodes)) << c.name;
  }

  const auto single = ParseContent(kBom + " " + kSingle + "\n");
  EXPECT_FALSE(single.error);
  EXPECT_THAT(single.skipped, IsEmpty());
  EXPECT_EQ(describe(single.nodes), std::vector<std::string>{describe(want.nodes)[0]});
}

TEST(ReadBodyTest, ParsedOnceReadsLikeTheText) {
  const std::vector<std::string> texts = {
      kBom + "  " + kClash, kLinks, common::base64::encode(kClash), kSingBox, "proxies: [\n", "", "rules:\n  - x\n",
  };
  for (const std::string& text : texts) {
    const Body body = ReadBody(text);
    const ContentResult want = ParseContent(text);
    const ContentResult got = ParseContent(body);
    EXPECT_EQ(describe(got.nodes), describe(want.nodes)) << text;
    EXPECT_EQ(got.skipped, want.skipped) << text;
    EXPECT_EQ(got.error.has_value(), want.error.has_value()) << text;
    if (got.error && want.error) {
      EXPECT_EQ(got.error->message(), want.error->message()) << text;
    }
  }
  const Body clash = ReadBody(kBom + "  " + kClash);
  EXPECT_TRUE(clash.looksClash);
  ASSERT_TRUE(clash.clash);
  EXPECT_TRUE(clash.clash->find("proxies"));
  EXPECT_FALSE(clash.text.starts_with(kBom));
  // Looks like Clash but does not decode: no tree.
  const Body broken = ReadBody("proxies: [\n");
  EXPECT_TRUE(broken.looksClash);
  EXPECT_FALSE(broken.clash);
  // Neither the links nor their base64 form are parsed as YAML.
  EXPECT_FALSE(ReadBody(kLinks).clash);
  EXPECT_FALSE(ReadBody(common::base64::encode(kClash)).clash);
}

TEST(ParseContentTest, SingBoxWithoutProxiesFallsThrough) {
  // No "://" anywhere: not base64 either.
  const std::string plain = R"({"outbounds": [{"type": "direct", "tag": "d"}, {"type": "block"}, {"type": "dns"}]})";
  auto r = ParseContent(plain);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "无法识别的订阅内容");
  EXPECT_THAT(r.skipped, IsEmpty());

  // A DNS server address brings a "://": the lines go to the link reader.
  const std::string withAddress =
      "{\"dns\": {\"servers\": [{\"address\": \"tls://9.9.9.9\"}]},\n"
      "\"outbounds\": [{\"type\": \"direct\", \"tag\": \"d\"}]}";
  r = ParseContent(withAddress);
  ASSERT_TRUE(r.error);
  ASSERT_FALSE(r.skipped.empty());
  EXPECT_EQ(r.error->message(), "没有找到可用的节点。" + r.skipped.front());
  EXPECT_THAT(r.skipped.front(), HasSubstr("：不支持的链接格式"));
}

TEST(ParseContentTest, SingBoxOutboundsNotes) {
  const std::string doc = R"({"outbounds": [
    {"type": "vmess", "tag": "v", "server": "a.example", "server_port": 443, "uuid": "b0c5d2a2-8f1c-4c55-9d3e-0a7c1f2e3d4b"},
    {"type": "tor", "tag": "onion"},
    {"type": "selector", "tag": "s", "outbounds": ["v"]},
    {"tag": "untyped"}]})";
  const auto r = ParseContent(doc);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].name, "v");
  EXPECT_EQ(r.nodes[0].type(), "vmess");
  EXPECT_FALSE(r.nodes[0].outbound.member("tag"));
  EXPECT_THAT(r.skipped, ElementsAre("onion：不支持的出站类型 tor", "untyped：不支持的出站类型 "));
}

TEST(ParseContentTest, OnlyOutboundsIgnoresCase) {
  // The document field matches in any case; the outbound's own keys do not.
  auto r =
      ParseContent(R"({"OutBounds": [{"type": "socks", "tag": "s", "server": "127.0.0.1", "server_port": 1080}]})");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].name, "s");

  r = parseSingBoxJSON(R"({"outbounds": [{"Type": "socks", "Tag": "s", "server": "127.0.0.1", "server_port": 1080}]})");
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_THAT(r.skipped, ElementsAre("：不支持的出站类型 "));

  EXPECT_FALSE(singOutbound(R"({"Type": "socks", "server": "127.0.0.1", "server_port": 1080})"));
  EXPECT_FALSE(singOutbound(R"({"type": "direct"})"));
  EXPECT_FALSE(singOutbound(R"([{"type": "socks"}])"));
}

TEST(ParseContentTest, BadBytesDoNotChangeTheBranch) {
  // An invalid byte inside a tag still reads as sing-box JSON.
  const std::string doc =
      "{\"outbounds\": [{\"type\": \"socks\", \"tag\": \"n\xFF\", \"server\": \"127.0.0.1\", "
      "\"server_port\": 1080}]}";
  auto r = ParseContent(doc);
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].name, "n\xEF\xBF\xBD");

  // And inside a snell line's name the pattern still matches.
  r = ParseContent("H\xFEK = snell, 1.2.3.4, 443, psk=abc\n");
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].name, "H\xEF\xBF\xBDK");
}

TEST(ParseContentTest, SurgeSnellLines) {
  const std::string surge =
      "[General]\n"
      "loglevel = notify\n"
      "[Proxy]\n"
      "Direct = direct\n"
      "HK = snell, 1.2.3.4, 443, psk=abc, version=5, obfs=http, obfs-host=bing.com\n"
      "JP = snell, 5.6.7.8, 8443, psk=def, version=3\n"
      "US = snell , 9.9.9.9 , 443 , PSK = ghi , version=4, obfs=off\n"
      "V6 = snell, 1.1.1.2, 443, psk=x, version=6, obfs=http, obfs-host=a.com, reuse=true\n"
      "Old = snell, 2.2.2.2, 443, psk=q, version=v4, reuse=TRUE, psk=r\n"
      "Other = ss, 1.2.3.4, 8388, encrypt-method=aes-128-gcm, password=x\n"
      "NoPsk = snell, 3.3.3.3, 443, version=4\n"
      "BadPort = snell, 3.3.3.3, 0, psk=a\n"
      "NoPort = snell, 3.3.3.3\n"
      "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A\n"
      "# X = snell, 1.1.1.1, 1, psk=a\n"
      "// ss://broken\n";
  const auto r = ParseContent(surge);
  ASSERT_FALSE(r.error);
  EXPECT_THAT(
      describe(r.nodes),
      ElementsAre(
          R"(HK {"obfs_host":"bing.com","obfs_mode":"http","psk":"abc","server":"1.2.3.4","server_port":443,"type":"snell","version":4})",
          R"(US {"psk":"ghi","server":"9.9.9.9","server_port":443,"type":"snell","version":4})",
          R"(V6 {"psk":"x","reuse":true,"server":"1.1.1.2","server_port":443,"type":"snell","version":6})",
          R"(Old {"psk":"r","server":"2.2.2.2","server_port":443,"type":"snell","version":4})",
          R"(A {"method":"aes-256-gcm","password":"pass","server":"1.2.3.4","server_port":8388,"type":"shadowsocks"})"));
  EXPECT_THAT(r.skipped, ElementsAre("snell「JP」：不支持 Snell v3（支持 v4、v5、v6）", "snell「NoPsk」：缺少 psk",
                                     "snell「BadPort」：缺少服务器信息", "snell「NoPort」：缺少服务器信息"));
}

TEST(ParseContentTest, Messages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "内容为空"},
      {kBom + " \r\n\t", "内容为空"},
      {"not base64 at all!", "无法识别的订阅内容"},
      {"# only a comment", "无法识别的订阅内容"},
      {"# ss://commented\n// vmess://also", "没有找到可用的节点"},
      {"ftp://x.example#Name\nss://", "没有找到可用的节点。ftp「Name」：不支持的链接格式: ftp"},
      {"proxies: []\n", "Clash 配置里没有节点"},
  };
  for (const auto& c : cases) {
    const auto r = ParseContent(c.text);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->message(), c.error) << c.text;
    EXPECT_TRUE(r.nodes.empty());
  }
}

TEST(ParseContentTest, RefusedLinesAreNotedOnceBesideGoodOnes) {
  const auto r = ParseContent("ss://bad#%E5%90%8D\n" + kLinks + "vless://#x\n# ss://skipped\n");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.nodes.size(), 2u);
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_THAT(r.skipped[0], ::testing::StartsWith("ss「名」："));
  EXPECT_THAT(r.skipped[1], ::testing::StartsWith("vless「x」："));
}

// The sink form hands on the nodes the list form returns, in the same order,
// with the same notes and errors, and keeps none of them itself: a tree the
// sink lets go is gone before the next node arrives.
TEST(ParseContentSinkTest, HandsOnWhatTheListHolds) {
  const std::string proxy = R"({"type": "socks", "tag": "s", "server": "127.0.0.1", "server_port": 1080})";
  const std::vector<std::string> texts = {
      kLinks,
      kBom + crlf(kLinks),
      common::base64::encode(kLinks),
      kClash,
      common::base64::encode(kClash),
      kSingBox,
      kSingle,
      "ss://bad#%E5%90%8D\n" + kLinks + "vless://#x\n# ss://skipped\n" + kLinks,
      "X = snell, 1.2.3.4, 443, psk=a\nY = snell, 1.2.3.4, 443\n" + kLinks,
      // An outbound that is no map after a good one: the document gives none.
      R"({"outbounds": [)" + proxy + R"(, 5]})",
      "proxies: []\n",
      "# ss://commented\n",
      "not base64 at all!",
      "",
  };
  for (const std::string& text : texts) {
    const ContentResult want = ParseContent(text);
    std::vector<link::Node> got;
    bool kept = false;
    const ContentSummary read = ParseContent(text, [&](link::Node&& node) {
      // The node handed on is the only holder of its outbound.
      kept = kept || node.outbound.holders() != 1;
      got.push_back(std::move(node));
    });
    EXPECT_FALSE(kept) << text;
    EXPECT_EQ(describe(got), describe(want.nodes)) << text;
    EXPECT_EQ(read.count, got.size()) << text;
    EXPECT_EQ(read.skipped, want.skipped) << text;
    ASSERT_EQ(read.error.has_value(), want.error.has_value()) << text;
    if (read.error) {
      EXPECT_EQ(read.error->message(), want.error->message()) << text;
      EXPECT_THAT(got, IsEmpty()) << text;
    }
  }
}

TEST(ParseContentSinkTest, SinkFailingPartWayFailsTheReading) {
  int calls = 0;
  const ContentSummary read = ParseContent(kLinks + kLinks, [&](link::Node&&) {
    if (++calls == 2) throw std::runtime_error("full");
  });
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "无法识别的订阅内容");
}

TEST(LinkLabelTest, Labels) {
  EXPECT_EQ(linkLabel("vmess://eyJhZGQiOiJ4In0="), "vmess 链接");
  EXPECT_EQ(linkLabel("ss://x#%E5%90%8D%20A"), "ss「名 A」");
  EXPECT_EQ(linkLabel("ss://x#a+b"), "ss「a+b」");
  EXPECT_EQ(linkLabel("ss://x#%ZZ"), "ss「%ZZ」");
  EXPECT_EQ(linkLabel("ss://x#"), "ss 链接");
  EXPECT_EQ(linkLabel("garbage"), "garbage 链接");
  EXPECT_EQ(linkLabel("  My Node  = snell, 1.2.3.4, 443"), "snell「My Node」");
}

TEST(ClassifyTest, Table) {
  struct Case {
    std::string text;
    Classified want;
  };
  const std::string link = "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A";
  const std::vector<Case> cases = {
      {"", {}},
      {kBom + "  \n ", {}},
      {"hello", {}},
      {link, {.kind = "nodes", .count = 1}},
      {kLinks, {.kind = "nodes", .count = 2}},
      {kBom + " https://www.example.com/sub?token=abc \n",
       {.kind = "subscription", .url = "https://www.example.com/sub?token=abc", .name = "example.com"}},
      {"https://example.com:8443/sub#My%20Sub",
       {.kind = "subscription", .url = "https://example.com:8443/sub", .name = "My Sub", .named = true}},
      {"HTTPS://Example.com/s#%20%20", {.kind = "subscription", .url = "https://Example.com/s", .name = "Example.com"}},
      {"http://user:pass@1.2.3.4:8080",
       {.kind = "subscription", .url = "http://user:pass@1.2.3.4:8080", .name = "1.2.3.4", .likelyProxy = true}},
      {"http://1.2.3.4:8080/",
       {.kind = "subscription", .url = "http://1.2.3.4:8080/", .name = "1.2.3.4", .likelyProxy = true}},
      {"http://1.2.3.4:8080/sub", {.kind = "subscription", .url = "http://1.2.3.4:8080/sub", .name = "1.2.3.4"}},
      {"http://1.2.3.4:8080?token=1",
       {.kind = "subscription", .url = "http://1.2.3.4:8080?token=1", .name = "1.2.3.4"}},
      {"http://example.com", {.kind = "subscription", .url = "http://example.com", .name = "example.com"}},
      // Among other lines an address is one more line for the link reader.
      {"https://user:pw@proxy.example:3128\n" + link, {.kind = "nodes", .count = 2}},
      {"https:///no-host", {}},
      {"clash://install-config?url=https%3A%2F%2Fexample.com%2Fsub%3Ftoken%3D1%23inner&name=Work#Frag",
       {.kind = "subscription", .url = "https://example.com/sub?token=1#inner", .name = "Work", .named = true}},
      {"sing-box://import-remote-profile?url=https%3A%2F%2Fexample.com%2Fs#Home",
       {.kind = "subscription", .url = "https://example.com/s", .name = "Home", .named = true}},
      {"MIHOMO://install?url=https%3A%2F%2Fwww.example.org%2Fa",
       {.kind = "subscription", .url = "https://www.example.org/a", .name = "example.org"}},
      {"stash://install-config?url=http%3A%2F%2F10.0.0.1%3A8080",
       {.kind = "subscription", .url = "http://10.0.0.1:8080", .name = "10.0.0.1", .likelyProxy = true}},
      {"clash://install-config?url=HTTPS%3A%2F%2Fexample.com%2Fsub", {}},
      {"hiddify://import?url=ftp%3A%2F%2Fexample.com", {}},
      {"sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9zdWI/dG9rZW49MQ==#A%2Bb+c",
       {.kind = "subscription", .url = "https://example.com/sub?token=1", .name = "A+b+c", .named = true}},
      {"sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9zdWI/dG9rZW49MQ",
       {.kind = "subscription", .url = "https://example.com/sub?token=1", .name = "example.com"}},
      {"sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9zP3E9fn5-Pj4#%ZZ",
       {.kind = "subscription", .url = "https://example.com/s?q=~~~>>", .name = "example.com"}},
      {"sub://aHR0cHM6Ly9leGFtcGxlLmNvbS9zP3E9fn5-Pj4=",
       {.kind = "subscription", .url = "https://example.com/s?q=~~~>>", .name = "example.com"}},
      {"sub://Zm9vYmFy", {}},  // "foobar": no address
      {"sub://!!!", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeClassified(Classify(c.text)), writeClassified(c.want)) << c.text;
  }
}

TEST(ClassifyTest, Json) {
  EXPECT_EQ(writeClassified({}), R"({"kind":"none"})");
  EXPECT_EQ(
      writeClassified({.kind = "subscription",
                       .url = "http://a/?x=1&y=<",
                       .name = "a",
                       .count = 3,
                       .named = true,
                       .likelyProxy = true}),
      R"({"kind":"subscription","url":"http://a/?x=1\u0026y=\u003c","name":"a","count":3,"named":true,"likelyProxy":true})");
}

TEST(SubscriptionUrlTest, NameFromUrl) {
  auto u = common::parseUrl("https://www.Example.com:8443/x").value();
  EXPECT_EQ(nameFromURL(u, "").name, "Example.com");
  EXPECT_FALSE(nameFromURL(u, " ").named);
  EXPECT_EQ(nameFromURL(u, " Mine ").name, "Mine");
  EXPECT_TRUE(nameFromURL(u, " Mine ").named);
  EXPECT_FALSE(subscriptionURL("ss://abc"));
  EXPECT_FALSE(likelyHTTPProxy("::not a url"));
}

}  // namespace
}  // namespace corvane::content

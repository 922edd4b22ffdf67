/*
 * Checks the conversion of Clash documents at three levels: whole documents through parseClash,
 * the CMap value readers, and single helpers such as clashPorts and snellVersion. The fixture test
 * compares a sample file's nodes and skipped lines with stored JSON, and the others use short
 * inline YAML. Tests that need a tree get it from doc and wrap its root in a CMap, keeping the
 * root in scope while the map is used. Error texts are compared word for word, so changing a
 * message means changing it here too.
 */
#include "clash/proxy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "clash/cmap.h"
#include "clash/document.h"
#include "common/json.h"
#include "link/outbound.h"
#include "testing/testdata.h"

namespace corvane::clash {
namespace {

using common::json;

std::string readFile(const std::string& name) { return corvane::testing::testdataFile(name); }

// Puts a result into the shape of the expected JSON file, with "nodes" and "skipped", so that the
// two can be compared directly.
json nodesJson(const ClashResult& r) {
  json nodes = json::array();
  for (const auto& n : r.nodes) nodes.push_back(json{{"name", n.name}, {"outbound", *n.outbound.tree()}});
  return json{{"nodes", nodes}, {"skipped", r.skipped}};
}

TEST(ClashProxyTest, FixtureGivesExpectedNodesAndSkippedLines) {
  const ClashResult r = parseClash(readFile("proxies.yaml"));
  // Stops here on failure and prints the parser's message, which says more than the mismatches
  // that would follow.
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  auto expected = common::parseJson(readFile("proxies.expected.json"));
  ASSERT_TRUE(expected.has_value());
  const json actual = nodesJson(r);
  // Compare node by node for readable failures.
  const json& want = (*expected)["nodes"];
  // The sizes must agree before the loop, which indexes both arrays up to want.size().
  ASSERT_EQ(actual["nodes"].size(), want.size()) << actual.dump(2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(common::canonicalJson(actual["nodes"][i]), common::canonicalJson(want[i])) << "node " << i;
  }
  EXPECT_EQ(actual["skipped"], (*expected)["skipped"]) << actual["skipped"].dump(2);
}

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller gets nullptr and must assert on it before use.
yaml::NodePtr doc(std::string_view text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r.has_value());
  return r ? *r : nullptr;
}

// Pins how scalars read as text and as integers. The text form keeps the spelling, so 0123 stays
// "0123", while its integer is octal: 64 + 16 + 3 = 83. 0123456789 has digits 8 and 9, so it is
// read as decimal. Values out of range stop at the int64 limits, and 1.5 gives 0.
TEST(ClashProxyTest, Readers) {
  auto root =
      doc("n: 0123\nhex: 0x1BB\nf: 1.5\nbig: 1e300\nneg: -12 apples\nq: '  77 x'\nt: true\nqt: 'true'\n"
          "nul: ~\nl: [a, 1, ~, 0x10]\nlt: ' a, ,b ,'\nm: {k: v}\nintkeys: {1: v}\nhuge: 99999999999999999999999\n"
          "sid: 0123456789\nlarge: 18446744073709551615\nsmall: '-99999999999999999999'\n");
  ASSERT_TRUE(root);
  const CMap m = CMap::of(root.get());
  ASSERT_TRUE(m.isMapping());
  struct Case {
    const char* key;
    std::string s;
    std::int64_t i;
  } cases[] = {
      {"n", "0123", 83},
      {"hex", "0x1BB", 443},
      {"f", "1.5", 0},
      {"big", "1e300", INT64_MAX},
      {"neg", "-12 apples", -12},
      {"q", "  77 x", 77},
      {"t", "true", 0},
      {"qt", "true", 0},
      {"nul", "", 0},
      {"l", "", 0},
      {"m", "", 0},
      {"absent", "", 0},
      {"huge", "99999999999999999999999", INT64_MAX},
      {"sid", "0123456789", 123456789},
      {"large", "18446744073709551615", INT64_MAX},
      {"small", "-99999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(m.s(c.key), c.s);
    EXPECT_EQ(m.i(c.key), c.i);
  }
  EXPECT_TRUE(m.b("t"));
  // A quoted 'true' is a string, and b accepts a real boolean.
  EXPECT_FALSE(m.b("qt"));
  EXPECT_FALSE(m.b("absent"));
  // A null item becomes the text "<nil>", and numbers keep their spelling, as with 0x10.
  EXPECT_EQ(m.list("l"), (std::vector<std::string>{"a", "1", "<nil>", "0x10"}));
  // A string is split at commas, its items trimmed and blank ones dropped.
  EXPECT_EQ(m.list("lt"), (std::vector<std::string>{"a", "b"}));
  // A number is not taken as a list of one item.
  EXPECT_TRUE(m.list("n").empty());
  EXPECT_EQ(m.m("m").s("k"), "v");
  // A mapping with an integer key does not count as a mapping.
  EXPECT_FALSE(m.m("intkeys").isMapping());
  EXPECT_FALSE(m.m("l").isMapping());
  // Reads on an absent mapping give empty values. The conversion relies on this when it chains
  // lookups such as ws-opts, headers, Host without testing each step.
  const CMap none = m.m("absent");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.s("x"), "");
  EXPECT_EQ(none.i("x"), 0);
}

TEST(ClashProxyTest, SnellVersions) {
  for (auto [in, out] : {std::pair{0, 4}, {4, 4}, {5, 4}, {6, 6}}) EXPECT_EQ(*snellVersion(in), out);
  // Covers a gap below 4, both neighbours of the accepted range's ends and a negative number.
  for (int bad : {1, 3, 7, -4}) {
    auto r = snellVersion(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "不支持 Snell v" + std::to_string(bad) + "（支持 v4、v5、v6）");
  }
}

TEST(ClashProxyTest, LooksClash) {
  EXPECT_TRUE(looksClash("# c\nproxies:\n"));
  EXPECT_TRUE(looksClash("mixed-port : 7890"));
  EXPECT_TRUE(looksClash("Proxy Group:\n"));
  EXPECT_FALSE(looksClash("Proxies:\n"));
  // An indented key is not a top-level one, and in the next case the key stands in the middle of a
  // line.
  EXPECT_FALSE(looksClash("  proxies:\n"));
  EXPECT_FALSE(looksClash("vless://x@y:1#proxies:"));
}

// The line-by-line reading agrees with the multi-line key pattern it
// replaced, white space and line breaks between key and colon included.
TEST(ClashProxyTest, LooksClashAgreesWithTheKeyPattern) {
  // Edge inputs: a key with no colon, a lone "\r" that starts no new line, a vertical tab, which
  // is not white space here, bytes that are not UTF-8, and longer words such as "portx" that begin
  // with a key.
  const char* cases[] = {
      "",
      "proxies",
      "proxies\n:",
      "proxies \r\n\t\f :x",
      "port\t:",
      "portx:",
      "x\nRule:",
      "x\rRule:",
      "Proxy Groups:",
      "Proxy Group",
      "\n\nredir-port:1",
      "a\n allow-lan:",
      "external-controller\n\n",
      "socks-port \v:",
      "rules:\xff",
      "\xffproxy-providers:",
      "ss://a@b:1\nproxy-groups :",
  };
  for (const char* text : cases) {
    // The expected value comes from the pattern itself, so the test checks agreement rather than a
    // fixed answer.
    EXPECT_EQ(looksClash(text), link::clashKeyPattern().match(text)) << text;
  }
}

TEST(ClashProxyTest, WrongShapeFailsTheDocument) {
  struct Case {
    std::string_view text;
    // The full text from parseClash, with its prefix before the YAML reader's own message and line
    // number.
    std::string_view error;
  } cases[] = {
      {"proxies: none\n", "Clash 配置格式有误：line 1: cannot unmarshal !!str `none` into a list"},
      {"proxies: {a: 1}\n", "Clash 配置格式有误：line 1: cannot unmarshal !!map into a list"},
      {"proxy-providers: [a]\n", "Clash 配置格式有误：line 1: cannot unmarshal !!seq into a mapping"},
      {"proxy-groups: 1\nproxies: []\n", "Clash 配置格式有误：line 1: cannot unmarshal !!int `1` into a list"},
      {"- proxies\n", "Clash 配置格式有误：line 1: cannot unmarshal !!seq into a mapping"},
      {"proxies: [\n", "Clash 配置格式有误：line 2: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseClash(c.text);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
    // A wrong section gives no partial result, even if "proxies" itself is well formed, as in the
    // proxy-groups case.
    EXPECT_TRUE(r.nodes.empty());
  }
}

TEST(ClashProxyTest, KeysAreCaseSensitive) {
  // "Proxies" is ignored although it holds a full node, which leaves the empty "proxies" and so no
  // nodes.
  auto r = parseClash("Proxies:\n  - {name: a, type: trojan, server: x, port: 1, password: p}\nproxies: []\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "Clash 配置里没有节点");
  // "Server" is not read as "server", so clashProxy refuses the proxy for its missing server, and
  // that reason appears in the document's error.
  auto t = parseClash("proxies:\n  - {Name: a, type: trojan, Server: x, port: 1}\n");
  ASSERT_TRUE(t.error.has_value());
  EXPECT_EQ(t.error->message(), "没有找到可用的节点。：缺少服务器信息");
}

TEST(ClashProxyTest, PortsRanges) {
  // The second entry has blanks, an empty item and two dashes; the third is a bare number, which
  // is read through its text.
  auto root = doc("a: {ports: '5-7/9'}\nb: {ports: ' 10 , ,11-12-13 '}\nc: {ports: 443}\nd: {}\n");
  ASSERT_TRUE(root);
  const CMap m = CMap::of(root.get());
  json out = json::object();
  clashPorts(m.m("a"), out);
  EXPECT_EQ(out["server_ports"], json({"5:7", "9:9"}));
  // The same object is used again, which shows that the ranges are replaced and not added to.
  clashPorts(m.m("b"), out);
  EXPECT_EQ(out["server_ports"], json({"10:10", "11:12-13"}));
  clashPorts(m.m("c"), out);
  EXPECT_EQ(out["server_ports"], json({"443:443"}));
  // A fresh object is needed here, because out still holds the ranges of the call before.
  json none = json::object();
  clashPorts(m.m("d"), none);
  EXPECT_FALSE(none.contains("server_ports"));
}

}  // namespace
}  // namespace corvane::clash

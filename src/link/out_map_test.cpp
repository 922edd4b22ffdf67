#include "link/out_map.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace corvane::link {
namespace {

using common::json;

// The text must be what the tree of the same map gives, byte for byte:
// stored outbounds are compared by text.
void expectText(const OutMap& map, std::string_view want) {
  EXPECT_EQ(map.compactText(), want);
  EXPECT_EQ(common::canonicalJson(map.toJson()), want);
}

TEST(OutMapTest, WritesKeysInByteOrderAtEveryDepth) {
  OutMap m;
  m.set("type", "vless");
  m.set("server_port", 443);
  m.set("Zeta", true);
  MapRef tls = m.map("tls");
  tls.set("utls", OutMap());
  tls.map("utls").set("fingerprint", "chrome");
  tls.set("enabled", true);
  tls.set("alpn", std::vector<std::string>{"h2", "http/1.1"});
  m.set("server", "h.example.com");
  expectText(m, R"({"Zeta":true,"server":"h.example.com","server_port":443,"tls":{"alpn":["h2","http/1.1"],)"
                R"("enabled":true,"utls":{"fingerprint":"chrome"}},"type":"vless"})");
}

TEST(OutMapTest, AnOutboundStartsWithItsTypeServerAndPort) {
  // Short texts take the quick road, a long server the setters' own.
  for (const std::string& server : {std::string("h.example.com"), std::string(), std::string(100, 'h')}) {
    OutMap m = OutMap::outbound("vless", server, 443);
    m.set("server_port", 8443);
    m.set("uuid", "u");
    expectText(m, R"({"server":")" + server + R"(","server_port":8443,"type":"vless","uuid":"u"})");
    EXPECT_EQ(m.text("server"), server);
  }
}

TEST(OutMapTest, SettingAgainReplacesTheMemberAndWhatWasInsideIt) {
  OutMap m;
  m.map("obfs").set("type", "salamander");
  m.map("obfs").set("password", "x");
  m.set("obfs", "plain");  // a map replaced by a text
  m.set("n", 1);
  m.set("n", std::int64_t{-9223372036854775807 - 1});
  m.set("list", std::vector<std::string>{"a"});
  m.set("list", std::vector<std::string>{"b", "c"});
  expectText(m, R"({"list":["b","c"],"n":-9223372036854775808,"obfs":"plain"})");
  EXPECT_EQ(*m.text("obfs"), "plain");
  EXPECT_FALSE(m.mapAt("obfs"));

  m.map("obfs").set("type", "t");  // a text replaced by a map: the old text is gone
  m.erase("list");
  m.erase("absent");
  expectText(m, R"({"n":-9223372036854775808,"obfs":{"type":"t"}})");
  EXPECT_FALSE(m.contains("list"));
  EXPECT_EQ(m.integer("n", 0), -9223372036854775807 - 1);
  EXPECT_EQ(m.integer("obfs", 7), 7);
}

TEST(OutMapTest, MapsMovedInKeepTheirInsides) {
  OutMap tls;
  tls.set("enabled", true);
  tls.map("reality").set("public_key", "K");
  tls.setJson("extra", json{{"b", json::array({1, "x"})}, {"a", nullptr}});
  OutMap m;
  m.set("type", "trojan");
  m.setJson("gost", json{{"mux", true}});
  m.set("tls", std::move(tls));
  expectText(m, R"({"gost":{"mux":true},"tls":{"enabled":true,"extra":{"a":null,"b":[1,"x"]},)"
                R"("reality":{"public_key":"K"}},"type":"trojan"})");
  ASSERT_TRUE(m.mapAt("tls"));
  EXPECT_TRUE(m.mapAt("tls")->mapAt("reality")->contains("public_key"));
}

TEST(OutMapTest, TextsAndRunTimeKeysAreEscapedAsTheTreeWouldBe) {
  OutMap m;
  MapRef headers = m.map("extra_headers");
  headers.setOwnedKey(std::string("X-\"Quote\"<&>"), "v\x01\t\xe2\x80\xa8");
  headers.setOwnedKey(std::string("A"), "first");
  headers.setOwnedKey(std::string("A"), "second");  // a repeated header: the last one counts
  m.set("bad", std::string("\xff\xfe ok"));
  m.set("empty", "");
  expectText(m, R"({"bad":"\ufffd\ufffd ok","empty":"","extra_headers":{"A":"second",)"
                R"("X-\"Quote\"\u003c\u0026\u003e":"v\u0001\t\u2028"}})");
  EXPECT_FALSE(m.validUtf8());
  m.erase("bad");
  EXPECT_TRUE(m.validUtf8());
}

TEST(OutMapTest, ListsFromViewsAndTextsAsViews) {
  OutMap m;
  const std::string_view ports[] = {"443:443", "20000:30000"};
  m.set("server_ports", std::span<const std::string_view>(ports));
  m.set("empty", std::span<const std::string_view>());
  m.set("a", "first");
  m.set("b", *m.text("a"));  // a text of the map itself, copied in
  expectText(m, R"({"a":"first","b":"first","empty":[],"server_ports":["443:443","20000:30000"]})");
  EXPECT_EQ(m.text("b"), "first");
  EXPECT_FALSE(m.text("server_ports"));
  EXPECT_FALSE(m.text("absent"));
}

TEST(OutMapTest, KeysOfEveryShapeComeOutInByteOrder) {
  // Keys compare by their first 8 bytes first: shared starts, keys that
  // start others, and keys that differ only after 8 bytes.
  const std::vector<std::string> keys = {
      "server_ports",     "server_port", "server",   "s", "server_name",       "serverX", "abcdefgh", "abcdefghi",
      "abcdefgh\x01",     "abcdefg",     "abcdefgi", "z", "\xc3\xa9t\xc3\xa9", "",        "\x7f",     "A",
      "abcdefgh\x7f\x80", "abc\x80",
  };
  OutMap m;
  MapRef owned = m.map("owned");
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = pass == 0 ? keys[i] : keys[keys.size() - 1 - i];
      // The readers' own keys have nothing to escape; run-time keys may hold anything.
      if (common::isAscii(key) && key.find_first_of("\x01\x7f") == std::string::npos) {
        m.set(key, static_cast<int>(pass * 100 + i));  // the second pass replaces every member
      }
      owned.setOwnedKey(key, key);
    }
  }
  expectText(m, common::canonicalJson(m.toJson()));
  for (const std::string& key : keys) EXPECT_EQ(owned.text(key), key);
  EXPECT_TRUE(m.contains("server_port"));
  EXPECT_EQ(m.integer("abcdefgh", 0), 111);
  EXPECT_FALSE(m.contains("abcdefgh\x02"));
  EXPECT_FALSE(m.contains("serve"));
}

TEST(OutMapTest, EveryLengthAndPlaceOfAnEscapeIsWrittenAsTheTreeWould) {
  // Texts are looked at a block at a time: the byte that needs escaping may
  // sit anywhere in a block, or just past the text's end in the next one.
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t bad = 0; bad <= n + 1; ++bad) {
      for (char c : {'"', '<', '&', '\\', '\x1f', '\x80'}) {
        std::string text(n + 1, 'x');
        if (bad <= n) text[bad] = c;
        OutMap m;
        m.set("t", std::string_view(text).substr(0, n));
        m.set("u", std::string_view(text).substr(n));
        EXPECT_EQ(m.compactText(), common::canonicalJson(m.toJson())) << n << " " << bad << " " << int(c);
      }
    }
  }
}

TEST(OutMapTest, TextsNoLongerInTheMapChangeNothingWritten) {
  // The writer looks at all the texts it holds at once, replaced ones and
  // what a map dropped before left in the storage it hands on.
  for (std::string_view old : {"\"", "\xc3\xa9", "\xe2\x28", "<b>", "\x01"}) {
    {
      OutMap gone;
      gone.set("path", std::string(20, 'a') + std::string(old));
    }
    OutMap m;
    m.set("path", old);
    m.set("path", "a");
    m.set("host", "h");
    expectText(m, R"({"host":"h","path":"a"})");
    EXPECT_TRUE(m.validUtf8()) << old;
  }
}

TEST(OutMapTest, MapsGrownPastTheirFirstRoomKeepEveryMember) {
  // Ranked keys (the readers' own) and keys without rank, short and long
  // texts, texts copied from the map itself while its buffers grow, and a
  // map moved in that holds both kinds of key.
  OutMap m;
  m.set("server", "h");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string text(static_cast<std::size_t>(i * 7 % 90), static_cast<char>('a' + i % 26));
      m.set("k" + std::to_string(i), text);
      m.set("password", text);
      m.set("path", *m.text("server"));  // from the map's own buffer
      m.set("server", *m.text("k" + std::to_string(i)));
    }
  }
  OutMap inner;
  inner.setOwnedKey(std::string("Host"), "a");  // a ranked key given at run time
  inner.setOwnedKey(std::string("Hosts"), "b");
  inner.set("host", std::vector<std::string>{"x", "y"});
  inner.setOwnedKey(std::string("\xc3\xa9"), "c");
  m.map("transport").set("headers", std::move(inner));
  expectText(m, common::canonicalJson(m.toJson()));
  EXPECT_EQ(m.text("server"), std::string(39 * 7 % 90, 'a' + 39 % 26));
  EXPECT_EQ(m.text("path"), m.text("k38"));
  MapRef headers = *m.mapAt("transport")->mapAt("headers");
  EXPECT_EQ(headers.text("Host"), "a");
  EXPECT_EQ(headers.text("Hosts"), "b");
  EXPECT_EQ(m.toJson()["transport"]["headers"].size(), 4u);
  EXPECT_TRUE(m.validUtf8());
  // Only a text that needs escaping sends validUtf8 through the texts.
  m.set("flow", "\xc3\xa9");
  EXPECT_TRUE(m.validUtf8());
  m.set("uuid", "\xe2\x28");
  EXPECT_FALSE(m.validUtf8());
}

TEST(OutMapTest, LongTextsAreWrittenWhole) {
  // Beyond the writer's scratch room.
  OutMap m;
  const std::string big(40000, 'x');
  m.set("a", big);
  m.set("b", std::string(3000, '\x01'));
  const std::string text = m.compactText();
  EXPECT_EQ(text, common::canonicalJson(m.toJson()));
  EXPECT_EQ(text.size(), 40000 + 3000 * 6 + 15u);
  EXPECT_TRUE(OutMap().empty());
  expectText(OutMap(), "{}");
  // A map moved from holds nothing and answers every lookup.
  OutMap moved = std::move(m);
  EXPECT_TRUE(m.empty());  // NOLINT: what a map moved from holds is specified
  EXPECT_FALSE(m.contains("a"));
  EXPECT_FALSE(m.contains("server"));
  EXPECT_FALSE(m.text("type"));
  EXPECT_FALSE(m.mapAt("tls"));
  EXPECT_EQ(m.integer("n", 3), 3);
  EXPECT_TRUE(m.validUtf8());
  expectText(m, "{}");
  EXPECT_EQ(moved.compactText(), text);
}

}  // namespace
}  // namespace corvane::link

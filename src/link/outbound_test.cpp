/*
 * Checks the name normalisers, ForCore with its utls helper, and the shared patterns, mostly by
 * tables of inputs and wanted results. ForCore is tested from two sides: outbounds that a rule
 * must change, and outbounds that must come back untouched. Both sides rest on comparing shared
 * pointers, which compares addresses and not the JSON behind them. A failing row is named in the
 * output by its note or its input.
 */
#include "link/outbound.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace corvane::link {
namespace {

using common::json;

TEST(SSMethodTest, Table) {
  // The first row needs every step: trimming, lower-casing, then the alias lookup. "RC4-MD5" needs
  // only lower-casing, and "Some-Unknown" shows that a name outside the tables is still
  // lower-cased and returned.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" AEAD_AES_256_GCM ", "aes-256-gcm"},
      {"RC4-MD5", "rc4-md5"},
      {"chacha20-poly1305", "chacha20-ietf-poly1305"},
      {"XChaCha20-Poly1305", "xchacha20-ietf-poly1305"},
      {"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
      {"aead_aes_128_gcm", "aes-128-gcm"},
      {"aead_aes_192_gcm", "aes-192-gcm"},
      {"plain", "none"},
      {"DUMMY", "none"},
      {"2022-blake3-aes-256-gcm", "2022-blake3-aes-256-gcm"},
      {"Some-Unknown", "some-unknown"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSMethod(c.in), c.want) << c.in;
    // The link reader stores SSMethod's name; the core's form must keep it.
    EXPECT_EQ(SSMethod(c.want), c.want) << c.want;
  }
}

TEST(SSMethodTest, AcceptedMethods) {
  EXPECT_TRUE(isShadowsocksMethod("xchacha20"));
  EXPECT_TRUE(isShadowsocksMethod("none"));
  // The check itself normalises nothing: "plain" is only an alias and "AES-256-GCM" has the wrong
  // case, so both are refused until SSMethod has been applied.
  EXPECT_FALSE(isShadowsocksMethod("plain"));
  EXPECT_FALSE(isShadowsocksMethod("AES-256-GCM"));
  EXPECT_FALSE(isShadowsocksMethod("aes-256-cbc"));
}

TEST(UTLSFingerprintTest, Table) {
  // The rows take each way out of the function. " chrome_psk " is found once trimmed, while
  // "hellochrome_psk" keeps only the family name because its "hello" is cut after the lookup.
  // "HelloRandomizedNoALPN" would give "random" if the shorter prefix were tried first. "opera"
  // matches no prefix and gets the fallback.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Chrome", "chrome"},
      {" chrome_psk ", "chrome_psk"},
      {"HelloChrome_Auto", "chrome"},
      {"HelloRandomizedNoALPN", "randomized"},
      {"random_something", "random"},
      {"hellochrome_psk", "chrome"},
      {"HelloGolang", ""},
      {"go", ""},
      {"none", ""},
      {"", ""},
      {"hello", ""},
      {"safari_16_0", "safari"},
      {"HelloIOS_14", "ios"},
      {"360Browser", "360"},
      {"qq_11_1", "qq"},
      {"edge_106", "edge"},
      {"android_11_okhttp", "android"},
      {"randomized", "randomized"},
      {"opera", "chrome"},
      {"hellonone", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UTLSFingerprint(c.in), c.want) << c.in;
}

TEST(UTLSFingerprintTest, AcceptedNamesUnchanged) {
  // Guards the exact lookup that comes before the prefix search: without it "chrome_pq_psk" would
  // be shortened to "chrome".
  for (std::string_view name : kUtlsFingerprints) EXPECT_EQ(UTLSFingerprint(name), name);
}

// A malformed fixture makes json::parse throw, so the test fails instead of running on a null map.
common::SharedJson shared(const char* text) { return std::make_shared<const json>(json::parse(text)); }

// Each case: input outbound and what ForCore must give.
TEST(ForCoreTest, Fixtures) {
  // At least one rule must fire in each row, because the loop below demands a new map; an input
  // that stays as it is belongs in UnchangedIsTheSameMap.
  const struct {
    const char* note;
    const char* in;
    const char* want;
  } cases[] = {
      {"vless fingerprint none loses utls",
       R"({"type":"vless","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"none"}}})",
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"with reality it gets chrome",
       R"({"type":"vless","tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":true,"fingerprint":"none"}}})",
       R"({"type":"vless","tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":true,"fingerprint":"chrome"}}})"},
      {"fingerprint name normalised",
       R"({"type":"trojan","tls":{"utls":{"enabled":true,"fingerprint":"HelloFirefox_Auto"}}})",
       R"({"type":"trojan","tls":{"utls":{"enabled":true,"fingerprint":"firefox"}}})"},
      {"tuic loses utls whatever the fingerprint",
       R"({"type":"tuic","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}}})",
       R"({"type":"tuic","tls":{"enabled":true}})"},
      {"hysteria loses utls that is no map as well", R"({"type":"hysteria","tls":{"utls":true}})",
       R"({"type":"hysteria","tls":{}})"},
      {"naive tls keeps only its keys",
       R"({"type":"naive","tls":{"enabled":true,"server_name":"a","insecure":true,"alpn":["h2"],"certificate":"c","certificate_path":"p","ech":{"enabled":true},"utls":{"fingerprint":"chrome"}}})",
       R"({"type":"naive","tls":{"enabled":true,"server_name":"a","certificate":"c","certificate_path":"p","ech":{"enabled":true}}})"},
      {"hysteria2 obfs with empty password removed",
       R"({"type":"hysteria2","obfs":{"type":"salamander","password":""}})", R"({"type":"hysteria2"})"},
      {"hysteria2 obfs with a non-text password removed",
       R"({"type":"hysteria2","obfs":{"type":"salamander","password":5}})", R"({"type":"hysteria2"})"},
      {"shadowsocks method normalised", R"({"type":"shadowsocks","method":" AES-128-GCM"})",
       R"({"type":"shadowsocks","method":"aes-128-gcm"})"},
      {"shadowsocks method outside the list still normalised", R"({"type":"shadowsocks","method":"Foo"})",
       R"({"type":"shadowsocks","method":"foo"})"},
      {"vless flow -udp443", R"({"type":"vless","flow":"xtls-rprx-vision-udp443"})",
       R"({"type":"vless","flow":"xtls-rprx-vision"})"},
      {"vless other flow removed", R"({"type":"vless","flow":"xtls-rprx-origin"})", R"({"type":"vless"})"},
      {"vless other flow with -udp443 removed", R"({"type":"vless","flow":"xtls-rprx-direct-udp443"})",
       R"({"type":"vless"})"},
      {"domain_resolver removed from any type", R"({"type":"socks","domain_resolver":{"server":"x"}})",
       R"({"type":"socks"})"},
      {"all at once, nested values kept",
       R"({"type":"vless","domain_resolver":"d","flow":"bad","tls":{"enabled":true,"alpn":["h2"],"utls":{"enabled":true,"fingerprint":"IOS"}},"transport":{"type":"ws"}})",
       R"({"type":"vless","tls":{"enabled":true,"alpn":["h2"],"utls":{"enabled":true,"fingerprint":"ios"}},"transport":{"type":"ws"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const common::SharedJson in = shared(c.in);
    // A full copy taken before the call, so that a write through the shared map would show up
    // afterwards.
    const json before = *in;
    const common::SharedJson out = ForCore(in);
    EXPECT_EQ(*in, before) << "input changed";
    // These are pointers: a changed outbound has to arrive as a separate map.
    EXPECT_NE(out, in);
    // Both sides go through canonicalJson, so a row may list its members in whatever order reads
    // best.
    EXPECT_EQ(common::canonicalJson(*out), common::canonicalJson(json::parse(c.want)));
    // Idempotent: a second pass finds nothing to change.
    EXPECT_EQ(ForCore(out), out);
  }
}

TEST(ForCoreTest, UnchangedIsTheSameMap) {
  // Most of these come close to a rule without meeting it: an empty flow or fingerprint, an obfs
  // or tls that is text, a method or fingerprint that is a number. In the row with type 3 the type
  // counts as absent, so the flow "x" stays, though a vless outbound would lose it.
  const char* cases[] = {
      R"({"type":"vless","flow":"xtls-rprx-vision","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}}})",
      R"({"type":"vless","flow":"","tls":{"utls":{"fingerprint":""}}})",
      R"({"type":"hysteria2","obfs":{"type":"salamander","password":"p"},"tls":{"enabled":true}})",
      R"({"type":"hysteria2","obfs":"not a map"})",
      R"({"type":"shadowsocks","method":"aes-256-gcm"})",
      R"({"type":"shadowsocks","method":7})",
      R"({"type":"naive","tls":{"enabled":true,"server_name":"a"}})",
      R"({"type":"tuic","tls":"not a map"})",
      R"({"type":"trojan","tls":{"utls":{"fingerprint":5}}})",
      R"({"type":3,"flow":"x"})",
      R"({})",
  };
  for (const char* text : cases) {
    const common::SharedJson in = shared(text);
    // Equal content would not be enough here; the result must be the very pointer passed in, which
    // shows that no copy was made.
    EXPECT_EQ(ForCore(in), in) << text;
  }
  // A null outbound is handed back before anything reads it.
  EXPECT_EQ(ForCore(nullptr), nullptr);
}

TEST(UtlsForCoreTest, Results) {
  auto r = utlsForCore(json::parse(R"({"utls":{"fingerprint":"chrome"}})"));
  EXPECT_FALSE(r.changed);
  r = utlsForCore(json::parse(R"({"enabled":true})"));
  EXPECT_FALSE(r.changed);
  // An untouched utls and a removed one both leave this empty, so a caller has to look at changed
  // first.
  EXPECT_FALSE(r.utls.has_value());
  // "golang" stands for no uTLS, and with no reality map beside it the answer is removal: changed
  // is set and no map is given.
  r = utlsForCore(json::parse(R"({"utls":{"fingerprint":"golang"}})"));
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.utls.has_value());
  r = utlsForCore(json::parse(R"({"utls":{"enabled":true,"fingerprint":"Safari"}})"));
  EXPECT_TRUE(r.changed);
  ASSERT_TRUE(r.utls.has_value());
  // Only the fingerprint is replaced; the other members of the utls map, here "enabled", are
  // carried over.
  EXPECT_EQ(*r.utls, json::parse(R"({"enabled":true,"fingerprint":"safari"})"));
}

TEST(PatternsTest, Match) {
  auto m = markdownLinkPattern().findSubmatch("[a.example.com](https://a.example.com)");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[1], "a.example.com");
  // The pattern is anchored at both ends, so a link inside longer text does not count, and the
  // bracketed text needs at least one character.
  EXPECT_FALSE(markdownLinkPattern().match("x [a](b)"));
  EXPECT_FALSE(markdownLinkPattern().match("[](b)"));

  m = surgeSnellPattern().findSubmatch("My Node = snell, 1.2.3.4, 443, psk=x");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[1], "My Node");
  // The space after the comma is part of the group, so whoever splits the rest has to trim its
  // fields.
  EXPECT_EQ((*m)[2], " 1.2.3.4, 443, psk=x");
  EXPECT_FALSE(surgeSnellPattern().match("x = ss, 1.2.3.4"));

  // The key stands on the second line, which matches only because the pattern lets a line start
  // anywhere in the text.
  EXPECT_TRUE(clashKeyPattern().match("# head\nproxies:\n  - a"));
  EXPECT_TRUE(clashKeyPattern().match("Proxy Group :"));
  // An indented key is nested in something else and must not pass for a top-level one.
  EXPECT_FALSE(clashKeyPattern().match("  proxies:"));
  EXPECT_FALSE(clashKeyPattern().match("vless://x"));
}

// The two tables share no type, so each is tried with one of its own and one from the other.
TEST(TablesTest, Types) {
  EXPECT_TRUE(takesTcpNetwork("vmess"));
  EXPECT_FALSE(takesTcpNetwork("hysteria2"));
  EXPECT_TRUE(isQuicType("naive"));
  EXPECT_FALSE(isQuicType("vless"));
}

}  // namespace
}  // namespace corvane::link

/*
 * Checks the steps that turn a share link into an outbound map, from base64 text, host cleaning
 * and URL splitting through query values and ports to TLS, transport and gost plugin options. Some
 * tests hold hand-written tables of inputs and results; others generate many texts and compare a
 * fast reader with the generic one from common. Data flows as in real use: parseURL fills a
 * LinkUrl for hostPort, and parseValues makes the Values that query, putTLS and applyStreamQuery
 * read. The tests share no mutable state, so they can run in any order.
 */
#include "link/steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

#include "link/gost.h"
#include "testing/result_matchers.h"
#include "testing/testdata.h"

namespace corvane::link {
namespace {

using corvane::testing::Succeeded;

using common::json;

// In "aGVsbG9=" the last character stands for 61, binary 111101, where "8" stands for 60, 111100.
// Two bytes need only the upper four of those six bits, so the lower two are dropped and both
// texts give "hello".
TEST(DecodeBase64Test, Table) {
  const struct {
    std::string in;
    std::string want;
  } good[] = {
      {"aGVsbG8=", "hello"},          // standard, padded
      {"aGVsbG8", "hello"},           // standard, unpadded
      {" aGVs\r\nbG8= \n", "hello"},  // CR, LF and spaces removed
      {"aGV sbG8=", "hello"},         // space inside
      {"aGVsbG9=", "hello"},          // non-zero trailing bits accepted
      {"-_-_", "\xfb\xff\xbf"},       // URL-safe, no padding needed
      {"-_8=", "\xfb\xff"},           // URL-safe, padded
      {"-_8", "\xfb\xff"},            // URL-safe, unpadded
      {"+/8=", "\xfb\xff"},           // standard alphabet with + and /
      {"", ""},
  };
  for (const auto& c : good) {
    auto r = decodeBase64(c.in);
    // An assertion rather than an expectation, because the next line reads the result, which is
    // valid only when it holds a value.
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The causes differ. "aGVsb" leaves one character after a full group of four, too few bits for a
  // byte. A tab inside the text is not among the removed blanks. "+_8=" mixes the two alphabets,
  // so no single one fits. The rest have wrong padding or a foreign character.
  for (const char* bad : {"aGVsb", "aGVs\tbG8=", "aGVsbG8==", "a===", "+_8=", "aGVs#bG8=", "not base64!"}) {
    auto r = decodeBase64(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "base64 解码失败");
  }
}

// Every short text over the characters that matter decodes exactly as
// trying the standard padded, standard unpadded, URL-safe padded and
// URL-safe unpadded alphabets in turn on the text without CR, LF and
// spaces.
TEST(DecodeBase64Test, SameAsTheFourAlphabetsInTurn) {
  using common::base64::Encoding;
  auto reference = [](std::string_view text) -> std::optional<std::string> {
    std::string kept;
    // The trim comes before the loop, so a blank other than these three can vanish at the ends
    // only; inside the text it is kept and makes all four attempts fail.
    for (char c : common::trimSpace(text)) {
      if (c != '\r' && c != '\n' && c != ' ') kept.push_back(c);
    }
    // Padding is part of the choice: "QQ==" fits a padded alphabet and "QQ" a raw one, while a
    // lone "Q" fits none and ends in nullopt.
    for (Encoding enc : {Encoding::Std, Encoding::RawStd, Encoding::URL, Encoding::RawURL}) {
      if (auto decoded = common::base64::decode(kept, enc)) return *decoded;
    }
    return std::nullopt;
  };
  // One letter both alphabets share, the two pairs that tell them apart, the padding, two removed
  // blanks and the tab. Nine characters in lengths 0 to 5 give 1 + 9 + 81 + 729 + 6561 + 59049 =
  // 66430 texts, so a longer set or length grows the run quickly.
  constexpr std::string_view kChars = "Q/+-_= \n\t";
  std::vector<std::string> texts = {""};
  for (std::size_t begin = 0, len = 1; len <= 5; ++len) {
    // Fixed before the inner loop appends: texts[begin, end) holds the texts one character shorter
    // than len, and a bound that moved with the vector would never be reached.
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      // The sum is a new string, finished before push_back runs, so a reallocation cannot disturb
      // the element it was built from.
      for (char c : kChars) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  // Longer texts take the two-quanta steps and their leftovers.
  for (std::string_view tail : {"", "=", "==", "Q", "QQ", "QQ=", "QQQ", "QQQ=", " =", "=\n=", "+_", "\t"}) {
    // Lengths 0 to 16 span two whole steps of eight characters and put each tail at every offset
    // within a step, which is where leftovers are handled.
    for (std::size_t n = 0; n <= 16; ++n) {
      std::string base;
      for (std::size_t i = 0; i < n; ++i) base.push_back("AZaz09+/"[i % 8]);
      texts.push_back(base + std::string(tail));
      // A blank in the middle must break off the block step and then be skipped; the next line
      // does the same with padding that comes too early.
      if (n > 2) texts.push_back(base.substr(0, n / 2) + " " + base.substr(n / 2) + std::string(tail));
      if (n > 2) texts.push_back(base.substr(0, n / 2) + "=" + base.substr(n / 2) + std::string(tail));
    }
  }
  for (const std::string& text : texts) {
    const auto want = reference(text);
    const auto got = decodeBase64(text);
    // The texts hold newlines and tabs, so they are quoted to stay readable in a failure message.
    ASSERT_EQ(got.has_value(), want.has_value()) << common::quote(text);
    if (want) {
      EXPECT_EQ(*got, *want) << common::quote(text);
    }
  }
}

TEST(CleanHostTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"vless://id@ex ample.com :443/pa th?x= y#n m", "vless://id@example.com:443/pa th?x= y#n m"},
      {"ss://us er%20x@h%20ost\t:1", "ss://us er%20x@host:1"},
      {"trojan://p@ss@h ost:1", "trojan://p@ss@host:1"},
      {"x:// a%20b", "x://ab"},
      {"x://a?b c", "x://a?b c"},
      {"a b%20c", "a b%20c"},
      {"x://h%2", "x://h%2"},
      {"x://h%20/", "x://h/"},
      {"x://h%2/0", "x://h%2/0"},
      {"x://u%20@h", "x://u%20@h"},
      {"vless://id@example.com:443?sni=a%20b#a b", "vless://id@example.com:443?sni=a%20b#a b"},
      // Authorities longer than the blocks the quick test looks at.
      {"vless://11111111-2222-3333-4444-555555555555@node.exa mple.com:443?x=1",
       "vless://11111111-2222-3333-4444-555555555555@node.example.com:443?x=1"},
      {"vless://11111111-2222-3333-4444-555555555555@node.example.com%20:443",
       "vless://11111111-2222-3333-4444-555555555555@node.example.com:443"},
      {"vless://1111%41111-2222-3333-4444-555555555555@node.example.com:443",
       "vless://1111%41111-2222-3333-4444-555555555555@node.example.com:443"},
      {"vless://11111111-2222-3333-4444-555555555555@node.example.com:443/p ath?x= 1#a b",
       "vless://11111111-2222-3333-4444-555555555555@node.example.com:443/p ath?x= 1#a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanHost(c.in), c.want) << c.in;
    // The quick test readers use to skip the copy agrees.
    EXPECT_EQ(hostNeedsCleaning(c.in), std::string_view(c.in) != c.want) << c.in;
  }
}

TEST(ParseURLTest, Parts) {
  // Read by the plain-shape reader and, with a path, by the generic parser.
  for (const char* link : {"  Trojan://pw@h.example.com:443?a=1#%E5%90%8D%20 ",
                           "  Trojan://pw@h.example.com:443/p%20?a=1#%E5%90%8D%20 "}) {
    LinkUrl r;
    ASSERT_THAT(parseURL(link, r), Succeeded());
    EXPECT_EQ(r.scheme, "trojan");
    // The fragment is decoded first and trimmed afterwards: "%E5%90%8D" becomes the name, and the
    // space that "%20" turns into goes together with the one written after it.
    EXPECT_EQ(r.name, "名");
    EXPECT_EQ(r.rawQuery, "a=1");
    EXPECT_EQ(r.hostname(), "h.example.com");
    EXPECT_EQ(r.port(), "443");
    EXPECT_TRUE(r.hasUser);
    EXPECT_EQ(r.username, "pw");
    // Without a ":" there is no password at all, which callers can tell apart from the empty
    // password of "u:@".
    EXPECT_FALSE(r.hasPassword);
  }
}

// The last "@" ends the user info and the first ":" in it starts the password, so "a:b:c@h" gives
// "a" and "b:c", and "a@b@h" gives the user "a@b". Escapes are decoded after that split, which is
// why "%3A" can stand for a colon in a password. A "+" stays a plus, unlike in a query.
TEST(ParseURLTest, UserInfo) {
  const struct {
    const char* link;
    const char* user;
    const char* password;
    bool hasPassword;
  } cases[] = {
      {"t://a:b:c@h:1", "a", "b:c", true},
      {"t://a@b@h:1", "a@b", "", false},
      {"t://a+b%20c:p+q%3A@h:1", "a+b c", "p+q:", true},
      {"t://u:@h:1", "u", "", true},
      {"t://@h:1", "", "", false},
  };
  for (const auto& c : cases) {
    LinkUrl r;
    ASSERT_THAT(parseURL(c.link, r), Succeeded()) << c.link;
    ASSERT_TRUE(r.hasUser) << c.link;
    EXPECT_EQ(r.username, c.user) << c.link;
    EXPECT_EQ(r.password, c.password) << c.link;
    EXPECT_EQ(r.hasPassword, c.hasPassword) << c.link;
  }
}

// A name with a malformed escape is kept as written, as "na%zzme" shows, instead of failing the
// link. A "+" in a name is not a space, and hostname() gives an IPv6 address without its brackets.
TEST(ParseURLTest, NamesAndHosts) {
  const struct {
    const char* link;
    const char* name;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"t://h:1#a+b", "a+b", "h", "1"},
      {"t://h:1#na%zzme", "na%zzme", "h", "1"},
      {"t://h:1# %41b%20 ", "Ab", "h", "1"},
      {"t://[2001:db8::1]:443", "", "2001:db8::1", "443"},
      {"t://u@h.example.com:1/p a?q= 1", "", "h.example.com", "1"},
      // Cleaned: the blanks and "%20" in the host go, the views point into
      // the cleaned text.
      {"t://u@h. example%20.com :1?q=1#n", "n", "h.example.com", "1"},
  };
  for (const auto& c : cases) {
    LinkUrl r;
    ASSERT_THAT(parseURL(c.link, r), Succeeded()) << c.link;
    EXPECT_EQ(r.name, c.name) << c.link;
    EXPECT_EQ(r.hostname(), c.hostname) << c.link;
    EXPECT_EQ(r.port(), c.port) << c.link;
  }
}

// The plain-shape reader gives no opaque part, escaped path, fragment or
// forced query: the generic parser must give none either.
bool sameUrl(const LinkUrl& a, const common::Url& b) {
  // The credentials are looked at only when the generic parser found user info, since reading
  // through an empty b.user is not allowed. If neither side has any, the users count as equal
  // whatever the name fields hold.
  const bool sameUser = a.hasUser == b.user.has_value() &&
                        (!b.user || (a.username == b.user->username && a.password == b.user->password &&
                                     a.hasPassword == b.user->hasPassword));
  return sameUser && a.scheme == b.scheme && b.opaque.empty() && a.host == b.host && a.hostname() == b.hostname() &&
         a.port() == b.port() && a.path == b.path && b.rawPath.empty() && !b.forceQuery && a.rawQuery == b.rawQuery &&
         b.fragment.empty() && b.rawFragment.empty();
}

// The plain-shape reader gives exactly what the generic parser gives, and
// only for links that parser takes; each golden link, cut short and with a
// delimiter put in at every position, is tried too.
TEST(ParsePlainUrlTest, AgreesWithTheGenericParser) {
  const struct {
    const char* url;
    bool plain;
  } cases[] = {
      {"vless://id@h.example.com:443?type=ws&path=%2Fws", true},
      {"Trojan://p:w:x@h-1.example.com:8443/?a=b?c", true},
      {"tuic://u:p@h:443", true},
      {"t://h:", true},
      {"t://h", true},
      {"naive+https://u!$&'()*+,;=~:p@h:1?q", true},
      {"t://u:@h:1?x", true},
      {"t://@h:1?x", true},
      {"t://u%41@h:1", false},       // an escape in the user info
      {"t://a@b@h:1", false},        // a second "@"
      {"t://h:1?", false},           // forceQuery
      {"t://h:1/p", false},          // a path
      {"t://[::1]:443", false},      // an IP literal
      {"t://h_1:443", false},        // a byte the host rule leaves to the parser
      {"t://h:4x3", false},          // not a port: the parser's error
      {"t://:443", false},           // no host name
      {"t:///h", false},             // empty authority
      {"t://h:1?a=\x01", false},     // a control byte
      {"t://h:1#n", false},          // a fragment
      {"1t://h:1", false},           // no scheme by the parser's rule
      {"t://h\xc3\xa9:1", false},    // non-ASCII host
      {"t://u\xc3\xa9@h:1", false},  // non-ASCII user info
      // Parts longer than sixteen bytes, with the byte that decides in a
      // later block.
      {"t://0123456789abcdef0123:pass-word.x@node-0123456789.example.com:443?a=b", true},
      {"t://0123456789abcdef0123_45~6@node0123456789abcdef.example.com", true},
      {"t://0123456789abcdef01%23456789@h:1", false},
      {"t://u@node0123456789abcdef_x.example.com:1", false},
      {"t://u@h:1?0123456789abcdef0123\x01", false},
      {"t://u@h:1?0123456789abcdef01234#", false},
  };
  for (const auto& c : cases) {
    LinkUrl plain;
    EXPECT_EQ(parsePlainUrl(c.url, plain), c.plain) << c.url;
    if (!c.plain) continue;
    auto generic = common::parseUrl(c.url);
    ASSERT_TRUE(generic.has_value()) << c.url;
    EXPECT_TRUE(sameUrl(plain, *generic)) << c.url;
  }
  // A query the generic parser refuses, taken as written by a caller that
  // does so (parseURL's second try): the rest as the parser reads it.
  for (std::string_view url : {"t://h:1?a=\x01", "t://u@h:1?0123456789abcdef0123\x01&b=\x7f"}) {
    LinkUrl plain;
    // The third argument lets control bytes in the query through; without it the first of these
    // links is declined, as the table above shows.
    ASSERT_TRUE(parsePlainUrl(url, plain, true)) << url;
    const auto q = url.find('?');
    // The generic parser sees only the part before "?", which it accepts, and the raw query is
    // then put in by hand so that the two results can be compared whole.
    auto head = common::parseUrl(url.substr(0, q));
    ASSERT_TRUE(head.has_value()) << url;
    head->rawQuery = std::string(url.substr(q + 1));
    EXPECT_TRUE(sameUrl(plain, *head)) << url;
  }

  const json rows = json::parse(corvane::testing::testdataFile("links.json"));
  int plainOnes = 0;
  for (const json& row : rows) {
    std::string link = row.at("link").get<std::string>();
    // The plain-shape reader declines a link with a fragment, so leaving it on would make most
    // variants useless. When there is no "#", find gives npos and substr keeps the whole link.
    link = link.substr(0, link.find('#'));
    // The bound includes link.size(), so the uncut link and a delimiter added at its very end are
    // tried as well. A link of 50 characters gives 51 positions times 6 forms, 306 variants.
    for (std::size_t i = 0; i <= link.size(); ++i) {
      for (const std::string& v :
           {link.substr(0, i), link.substr(0, i) + "@" + link.substr(i), link.substr(0, i) + ":" + link.substr(i),
            link.substr(0, i) + "/" + link.substr(i), link.substr(0, i) + "?" + link.substr(i),
            link.substr(0, i) + "%" + link.substr(i)}) {
        LinkUrl plain;
        if (!parsePlainUrl(v, plain)) continue;
        ++plainOnes;
        auto generic = common::parseUrl(v);
        ASSERT_TRUE(generic.has_value()) << v;
        ASSERT_TRUE(sameUrl(plain, *generic)) << v;
      }
    }
  }
  // Guards the loop against passing for nothing: declined variants are skipped, so a reader that
  // took hardly any link would otherwise go unnoticed.
  EXPECT_GT(plainOnes, 1000);
}

TEST(ParseURLTest, QueryFallbackAndErrors) {
  // A control character in the query: the part before "?" still parses.
  LinkUrl r;
  ASSERT_THAT(parseURL("t://h:443?x=\x01&y=2", r), Succeeded());
  EXPECT_EQ(r.hostname(), "h");
  EXPECT_EQ(r.rawQuery, "x=\x01&y=2");

  for (const char* bad : {"t://h:44a", "t://h\x01:443", "t://h:44a?x=1", "t://[::1:443"}) {
    LinkUrl u;
    auto e = parseURL(bad, u);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(e.error().message().starts_with("链接格式错误: ")) << e.error().message();
    // The parser's own error stays reachable as the cause behind the fixed prefix.
    ASSERT_NE(e.error().cause(), nullptr);
  }
}

TEST(ValuesTest, FormDecodedFirstOccurrenceSemicolonKept) {
  // Pairs are separated by "&" alone, so the ";obfs=http" part stays in the value of plugin. The
  // malformed "x=%zz" is dropped and sets error, yet the pairs around it survive. Of "a=1+2" and
  // "a=3" the first counts, and "A" is another key.
  Values v = parseValues("plugin=simple-obfs;obfs=http&x=%zz&a=1+2&a=3&A=4&flag&=e&&b=%3B");
  EXPECT_EQ(v.get("plugin"), "simple-obfs;obfs=http");
  EXPECT_EQ(v.get("a"), "1 2");
  EXPECT_EQ(v.get("A"), "4");
  EXPECT_TRUE(v.has("flag"));
  EXPECT_EQ(v.get("flag"), "");
  EXPECT_EQ(v.get("b"), ";");
  EXPECT_FALSE(v.has("x"));
  EXPECT_TRUE(v.error.has_value());
  EXPECT_FALSE(parseValues("a=1&b=2").error.has_value());

  // Decoded pairs live in the Values: a moved one still reads them, and a
  // query of nothing but escapes fits.
  Values moved = std::move(v);
  EXPECT_EQ(moved.get("a"), "1 2");
  EXPECT_EQ(moved.get("b"), ";");
  std::string raw;
  // Both key and value need decoding in each pair: "%6B0=%41%42+" reads as "k0" and "AB " with a
  // trailing space. That makes the decoded text as large a share of the query as it can easily
  // get.
  for (int i = 0; i < 40; ++i) raw += "%6B" + std::to_string(i) + "=%41%42+&";
  const Values all = parseValues(raw);
  // The "&" at the end of the query adds no empty pair.
  ASSERT_EQ(all.pairs.size(), 40u);
  EXPECT_EQ(all.get("k0"), "AB ");
  EXPECT_EQ(all.get("k39"), "AB ");

  // Keys and values longer than sixteen bytes, and what ends or escapes
  // them in the last bytes of the query.
  const Values longer = parseValues(
      "key0123456789abcdef=value0123456789abcdef0123&sni=s.example.com&x=0123456789abcdefgh&"
      "path=%2F0123456789abcdef%3D&host=abcdefghijklmnopqrstuvwxyz+1");
  EXPECT_EQ(longer.get("key0123456789abcdef"), "value0123456789abcdef0123");
  // A _key literal names an entry of kQueryKeys by index and is answered from the noted position,
  // so it must agree with the lookup by text.
  EXPECT_EQ(longer.get("sni"_key), "s.example.com");
  EXPECT_EQ(longer.get("x"), "0123456789abcdefgh");
  EXPECT_EQ(longer.get("path"_key), "/0123456789abcdef=");
  EXPECT_EQ(longer.get("host"_key), "abcdefghijklmnopqrstuvwxyz 1");
  EXPECT_FALSE(longer.error.has_value());
  // The query ends inside an escape, after "%4". The reader must not look past the end for the
  // second digit; the pair is dropped and the one before it stays.
  const Values badLast = parseValues("sni=s.example.com&type=0123456789abcdef%4");
  EXPECT_EQ(badLast.pairs.size(), 1u);
  EXPECT_TRUE(badLast.error.has_value());
}

// Values decode as the generic query reader does, wherever in a long text
// an escape, a "+" or a malformed escape falls (runs are copied in blocks).
TEST(ValuesTest, DecodesAsTheQueryReaderAtEveryPlace) {
  for (std::string_view mark : {"%41", "+", "%e2%82%ac", "%4", "%zz"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      // The value has 40 letters plus the mark, which moves from the front to the back, so it
      // meets each offset within a sixteen-byte block and also straddles block edges.
      std::string value = std::string(at, 'a') + std::string(mark) + std::string(40 - at, 'b');
      // The same value stands in the middle and at the end of the query, because a block copy has
      // bytes to read after the first but none after the second.
      const Values v = parseValues("k0123456789abcdefgh=" + value + "&z=" + value);
      auto want = common::queryUnescape(value);
      if (want) {
        EXPECT_EQ(v.get("k0123456789abcdefgh"), *want) << value;
        EXPECT_EQ(v.get("z"), *want) << value;
        EXPECT_FALSE(v.error.has_value()) << value;
      } else {
        // Both pairs hold the same malformed value, so neither is left.
        EXPECT_TRUE(v.pairs.empty()) << value;
        EXPECT_TRUE(v.error.has_value()) << value;
      }
    }
  }
}

TEST(PathUnescapeTest, AsTheGenericReader) {
  // Also names longer than the room kept on the stack.
  const std::string longName = std::string(300, 'a') + "%E8%8A%82";
  const std::string longBad = std::string(300, 'a') + "%E8%8A%8";
  for (std::string_view s : {std::string_view(""), std::string_view("plain"), std::string_view("a+b"),
                             std::string_view("%E8%8A%82%E7%82%B9 1"), std::string_view("%20x%2"),
                             std::string_view("x%zz"), std::string_view("%"), std::string_view("100%25"),
                             std::string_view("%41%4"), std::string_view(longName), std::string_view(longBad)}) {
    // The old content shows that a failed call empties out: for "%41%4" neither "old" nor the
    // already decoded "A" may remain.
    std::string out = "old";
    const bool ok = pathUnescapeInto(s, out);
    auto want = common::pathUnescape(s);
    EXPECT_EQ(ok, want.has_value()) << s;
    EXPECT_EQ(out, want ? *want : "") << s;
  }
}

TEST(QueryTest, AliasesTrimAndMarkdown) {
  Values v = parseValues(
      "sni=+x+&peer=y&servername=&servername=2&fp=[x.com](https://x.com)&fingerprint=[x](y)z&pbk=[](y)&ServerName=w");
  // query goes through the keys in the order given and returns the first value that is not empty,
  // trimmed. "+x+" decodes to " x " and comes back as "x".
  EXPECT_EQ(query(v, {"sni"_key, "peer"_key}), "x");
  EXPECT_EQ(query(v, {"host"_key, "peer"_key}), "y");
  EXPECT_EQ(query(v, {"servername"_key, "peer"_key}), "y");  // the first occurrence of servername is empty
  EXPECT_EQ(query(v, {"serverName"_key}), "");               // keys are case-sensitive
  // A value that is wholly a Markdown link, as chat programs make of a host name, is reduced to
  // the text in brackets. Text after the closing parenthesis or empty brackets, as in the next two
  // cases, leave the value as it is.
  EXPECT_EQ(query(v, {"fp"_key}), "x.com");
  EXPECT_EQ(query(v, {"fingerprint"_key}), "[x](y)z");
  EXPECT_EQ(query(v, {"pbk"_key}), "[](y)");
  // A byte of invalid UTF-8 inside the brackets is still part of the text.
  Values bad = parseValues("sni=%5B%FFs.com%5D(x)&peer=%5Bs.com%5D(%FE)");
  // The byte FF comes out as the three bytes of U+FFFD, while the invalid byte in the parentheses
  // of the next case disappears with the link target.
  EXPECT_EQ(query(bad, {"sni"_key}), "\xEF\xBF\xBDs.com");
  EXPECT_EQ(query(bad, {"peer"_key}), "s.com");
  EXPECT_EQ(query(v, {}), "");
}

// Every key the readers look up is noted where it first occurs, also far
// down a long query and when added by hand.
TEST(QueryTest, KnownKeysAreNoted) {
  std::string raw;
  for (std::size_t i = 0; i < kQueryKeyCount; ++i) raw += std::string(kQueryKeys[i]) + "=" + std::to_string(i) + "&";
  // The second round repeats the keys with another value, so a reader that noted the last
  // occurrence instead of the first would return "again".
  for (std::size_t i = 0; i < kQueryKeyCount; ++i) raw += std::string(kQueryKeys[i]) + "=again&";
  const Values v = parseValues(raw);
  for (std::size_t i = 0; i < kQueryKeyCount; ++i) {
    EXPECT_EQ(v.get(QueryKey{static_cast<std::uint8_t>(i)}), std::to_string(i)) << kQueryKeys[i];
  }

  std::string far;
  // These 300 pairs put sni at index 300, more than one byte can hold, so a position noted in too
  // narrow a type would point at the wrong pair.
  for (int i = 0; i < 300; ++i) far += "x" + std::to_string(i) + "=1&";
  far += "sni=z&sni=zz&SNI=q";
  const Values farAway = parseValues(far);
  EXPECT_EQ(farAway.get("sni"_key), "z");
  EXPECT_EQ(query(farAway, {"peer"_key, "sni"_key}), "z");
  EXPECT_EQ(farAway.get("peer"_key), "");

  Values byHand;
  // add has to note known keys just as parseValues does, and the second fp must not replace the
  // first.
  byHand.add("fp", "chrome");
  byHand.add("fp", "firefox");
  EXPECT_EQ(byHand.get("fp"_key), "chrome");
}

TEST(PortTest, ParsePort) {
  // Zero is not a valid port, so value_or(0) turns a failure into a plain mismatch.
  EXPECT_EQ(parsePort(" 443 ").value_or(0), 443);
  EXPECT_EQ(parsePort("1").value_or(0), 1);
  EXPECT_EQ(parsePort("65535").value_or(0), 65535);
  EXPECT_EQ(parsePort("0443").value_or(0), 443);
  // Valid ports run from 1 to 65535. The last text exceeds even 64 bits and must fail rather than
  // wrap round to a number in range.
  for (const char* bad : {"0", "00", "65536", "99999", "", "abc", "4 43", "4x", "-1", "99999999999999999999"}) {
    auto r = parsePort(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), std::string("无效端口: ") + bad);
  }
}

TEST(PortTest, HostPort) {
  LinkUrl url;
  ASSERT_THAT(parseURL("t://[::1]:8080", url), Succeeded());
  auto hp = hostPort(url);
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, 8080);

  LinkUrl noPort;
  ASSERT_THAT(parseURL("t://h.example.com", noPort), Succeeded());
  // parseURL accepts a link without a port or host; hostPort is the step that refuses it, here
  // with nothing after the colon since the port text is empty.
  EXPECT_EQ(hostPort(noPort).error().message(), "无效端口: ");
  LinkUrl noHost;
  ASSERT_THAT(parseURL("t://:80", noHost), Succeeded());
  EXPECT_EQ(hostPort(noHost).error().message(), "缺少服务器地址");

  // A plain link's port, read as its digits are skipped, is what parsePort
  // makes of the same text.
  for (const char* port :
       {"443", "1", "65535", "0443", "00000000000443", "0", "65536", "99999", "", "99999999999999999999"}) {
    const std::string link = std::string("t://u@h.example.com:") + port + "?a=1";
    LinkUrl plain;
    // Parsing succeeds for "0", "65536" and the 20-digit port as well, since only the digits
    // matter there; the range is judged in hostPort.
    ASSERT_THAT(parseURL(link, plain), Succeeded()) << port;
    auto got = hostPort(plain);
    auto want = parsePort(port);
    ASSERT_EQ(got.has_value(), want.has_value()) << port;
    if (want) {
      EXPECT_EQ(got->port, *want) << port;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << port;
    }
  }
}

TEST(SmallStepsTest, TruthySplitListCertHash) {
  // Case and outer blanks do not matter, but the accepted words are few: "on" and "y" count as
  // false.
  for (const char* yes : {"1", "true", " TRUE ", "Yes"}) EXPECT_TRUE(truthy(yes)) << yes;
  for (const char* no : {"0", "", "on", "y", "false", "2"}) EXPECT_FALSE(truthy(no)) << no;

  EXPECT_EQ(splitList(" a, ,b ,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitList(" h2 , , http/1.1 "), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_TRUE(splitList(" , ").empty());

  const std::string hex(64, 'a');
  std::string colons;
  // Thirty-two pairs of hex digits with 31 colons between them make 95 characters, which stand for
  // the same 32 bytes as 64 digits without colons.
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("Ab");
  EXPECT_TRUE(isCertHash(hex));
  EXPECT_TRUE(isCertHash(" " + colons + " "));
  EXPECT_TRUE(isCertHash(std::string(64, 'F')));
  EXPECT_FALSE(isCertHash(hex.substr(1)));
  EXPECT_FALSE(isCertHash(hex + "a"));
  EXPECT_FALSE(isCertHash(std::string(63, 'a') + "g"));
  EXPECT_FALSE(isCertHash(""));
}

// The "tls" map putTLS writes, as a tree.
json buildTLS(const Values& values, std::string_view host) {
  OutMap out;
  putTLS(out, values, host);
  return out.toJson()["tls"];
}

TEST(BuildTLSTest, Keys) {
  EXPECT_EQ(buildTLS(parseValues(""), "h.example.com"),
            json::parse(R"({"enabled":true,"server_name":"h.example.com"})"));
  // TLS server names are host names, not addresses, so an IP host gives no server_name. A name
  // given in the query, as in the next case, is still written.
  EXPECT_EQ(buildTLS(parseValues(""), "2001:db8::1"), json::parse(R"({"enabled":true})"));
  EXPECT_EQ(buildTLS(parseValues("serverName=s&skip-cert-verify=yes"), "10.0.0.1"),
            json::parse(R"({"enabled":true,"server_name":"s","insecure":true})"));
  EXPECT_EQ(buildTLS(parseValues("public_key=K&short-id=1&client-fingerprint=qq"), "h"),
            json::parse(R"({"enabled":true,"server_name":"h","reality":{"enabled":true,"public_key":"K","short_id":"1"},
                            "utls":{"enabled":true,"fingerprint":"qq"}})"));
  // The fingerprint name is kept as written; ForCore normalises it later.
  EXPECT_EQ(buildTLS(parseValues("fingerprint=Chrome"), "h")["utls"]["fingerprint"], "Chrome");
}

TEST(BuildTransportTest, Networks) {
  // The result has two layers: the outer one holds an error for an unsupported network, the inner
  // one is empty when no transport map is needed, as for plain TCP. Both must be checked before
  // the map is read. The "ed=10" leaves the path and becomes max_early_data.
  auto t = buildTransport("WS", "h.com", "/p?ed=10", "", "");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ(**t, json::parse(R"({"type":"ws","path":"/p","max_early_data":10,
      "early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"h.com"}})"));

  t = buildTransport("", "", "", "", "");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());
  t = buildTransport("raw", "a", "/p", "", "HTTP");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());

  t = buildTransport("grpc", "", "path-name", "", "");
  ASSERT_TRUE(t.has_value() && t->has_value());
  // With no service name of its own, grpc takes it from the path argument.
  EXPECT_EQ(**t, json::parse(R"({"type":"grpc","service_name":"path-name"})"));
  t = buildTransport("grpc", "", "", "", "");
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ(**t, json::parse(R"({"type":"grpc"})"));
  t = buildTransport("websocket", "", "", "", "");
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ(**t, json::parse(R"({"type":"ws"})"));

  EXPECT_EQ(buildTransport("mkcp", "", "", "", "").error().message(),
            "mKCP 是 Xray 专有的传输方式，sing-box 内核不支持");
  EXPECT_EQ(buildTransport("xhttp", "", "", "", "").error().message(),
            "XHTTP 是 Xray 专有的传输方式，sing-box 内核不支持，请在服务端改用 TCP / WS / gRPC / HTTPUpgrade");
  EXPECT_EQ(buildTransport("Meek", "", "", "", "").error().message(), "sing-box 不支持传输方式 Meek");
}

// The first "ed" gives the size and the others are dropped with it. What remains is written anew,
// sorted by key with repeats in their old order: "x=2&ed=10&b=a+b&ed=5&x=1" becomes
// "b=a+b&x=2&x=1". If "ed" is not a positive number that fits, or another pair is malformed, the
// path comes back untouched with size 0. Keys are matched after decoding, so "%65d" counts as
// "ed".
TEST(SplitEarlyDataTest, Table) {
  const struct {
    const char* in;
    const char* path;
    std::int64_t size;
  } cases[] = {
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?ed=2048&x=1", "/ws?x=1", 2048},
      {"/ws?ed=abc", "/ws?ed=abc", 0},
      {"/ws?ed=0", "/ws?ed=0", 0},
      {"/ws?ed=-5", "/ws?ed=-5", 0},
      {"/ws", "/ws", 0},
      {"/ws?x=2&ed=10&b=a+b&ed=5&x=1", "/ws?b=a+b&x=2&x=1", 10},
      {"/ws?ed=10&x=%zz", "/ws?ed=10&x=%zz", 0},
      {"/ws?a=1&ed=", "/ws?a=1&ed=", 0},
      {"?ed=5", "", 5},
      {"/ws?ed=+7", "/ws?ed=+7", 0},  // "+" is a space
      {"/ws?ed=007&", "/ws", 7},
      {"/ws?&&ed=3&&", "/ws", 3},
      {"/ws?ed", "/ws?ed", 0},
      {"/ws?%65d=4&ed=9", "/ws", 4},
      {"/ws?ed=%32", "/ws", 2},
      {"/ws?ed=1&z&=v&a=%C3%A9+%26&A=;", "/ws?=v&A=%3B&a=%C3%A9+%26&z=", 1},
      {"/ws?ed=99999999999999999999", "/ws?ed=99999999999999999999", 0},
      {"/ws?ed=123456789", "/ws", 123456789},
      {"/ws?ed=1234567890", "/ws", 1234567890},
      {"/ws?ed=3?x", "/ws?ed=3?x", 0},
      {"/ws?x=1?&ed=3", "/ws?x=1%3F", 3},
  };
  for (const auto& c : cases) {
    EarlyData ed = splitEarlyData(c.in);
    EXPECT_EQ(ed.path, c.path) << c.in;
    EXPECT_EQ(ed.size, c.size) << c.in;
  }
}

TEST(ApplyStreamQueryTest, SniFromHostLeavesCallerValues) {
  const Values values = parseValues("type=ws&host=%20a.example.com%20,b.example.com&security=tls&sni=");
  const std::size_t before = values.pairs.size();
  OutMap map;
  ASSERT_TRUE(applyStreamQuery(map, values, "1.2.3.4", false).has_value());
  json out = map.toJson();
  // sni is empty and the server is an IP address, so the name comes from the first entry of host,
  // trimmed. The Host header below keeps the whole decoded text.
  EXPECT_EQ(out["tls"]["server_name"], "a.example.com");
  EXPECT_EQ(out["transport"]["headers"]["Host"], " a.example.com ,b.example.com");
  EXPECT_EQ(values.pairs.size(), before);
  EXPECT_EQ(values.get("sni"), "");
}

// The default counts only when the query says nothing about security: "security=auto" turns TLS
// off even where it is on by default. A pbk alone turns it on, a public_key alone does not.
TEST(ApplyStreamQueryTest, SecurityChoices) {
  const struct {
    const char* query;
    bool tlsByDefault;
    bool wantTls;
  } cases[] = {
      {"", false, false},
      {"", true, true},
      {"security=none", true, false},
      {"security=XTLS", false, true},
      {"security=Reality", false, true},
      {"pbk=k", false, true},
      {"public_key=k", false, false},
      {"security=auto", true, false},
  };
  for (const auto& c : cases) {
    OutMap out;
    ASSERT_TRUE(applyStreamQuery(out, parseValues(c.query), "h", c.tlsByDefault).has_value()) << c.query;
    EXPECT_EQ(out.contains("tls"), c.wantTls) << c.query;
  }
  OutMap out;
  auto s = applyStreamQuery(out, parseValues("net=kcp"), "h", true);
  ASSERT_FALSE(s.has_value());
  // The kcp network is refused, and no "tls" entry is left behind although the default asked for
  // TLS.
  EXPECT_FALSE(out.contains("tls"));
}

// Switches that are off are left out of the map, and mux is on unless turned off. Keys ignore case
// and a later host replaces an earlier one, the reverse of the query rule. The sni and insecure
// options have an effect only together with tls, and an empty mode means websocket.
TEST(GostTest, FromPluginOpts) {
  const struct {
    const char* opts;
    const char* want;
  } cases[] = {
      {"", R"({"host":"www.bing.com","path":"/","mux":true})"},
      {"mode=websocket;mux=0;tls;insecure=1", R"({"host":"www.bing.com","path":"/","tls":true,"insecure":true})"},
      {" mode= ; MUX=false ; host=a;host=b;path=/x", R"({"host":"b","path":"/x"})"},
      {"tls=false;sni=s;skip-cert-verify", R"({"host":"www.bing.com","path":"/","mux":true})"},
      {"tls=0;mux=1", R"({"host":"www.bing.com","path":"/","mux":true})"},
      {"tls=yes;sni=;skip-cert-verify=false;insecure=0;=x;;",
       R"({"host":"www.bing.com","path":"/","mux":true,"tls":true})"},
      {"mux;tls;sni=s.example.com;skip-cert-verify",
       R"({"host":"www.bing.com","path":"/","mux":true,"tls":true,"sni":"s.example.com","insecure":true})"},
  };
  for (const auto& c : cases) {
    auto g = gostFromPluginOpts(c.opts);
    ASSERT_TRUE(g.has_value()) << c.opts;
    EXPECT_EQ(*g, json::parse(c.want)) << c.opts;
  }
  auto bad = gostFromPluginOpts("mode=grpc;tls");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "不支持的 ss 插件 gost-plugin grpc");
  // Only the keys ignore case; the value of mode must match exactly.
  EXPECT_FALSE(gostFromPluginOpts("mode=WebSocket").has_value());
}

TEST(GostTest, PluginString) {
  // mux is written even when false, because a reader of the text takes a missing mux as true. The
  // empty sni is left out.
  EXPECT_EQ(gostPluginString(json::parse(R"({"host":"h","path":"/p","tls":true,"sni":"","insecure":true})")),
            "gost-plugin;mode=websocket;host=h;path=/p;mux=false;tls;skip-cert-verify");
  // A value of the wrong type counts as absent: the number 5 gives an empty host, and in the next
  // case the string "true" gives mux=false. Without tls, neither sni nor insecure is written.
  EXPECT_EQ(gostPluginString(json::parse(R"({"host":5,"mux":true,"sni":"s","insecure":true})")),
            "gost-plugin;mode=websocket;host=;path=;mux=true");
  EXPECT_EQ(
      gostPluginString(json::parse(R"({"host":"h","path":"/","mux":"true","tls":true,"sni":"s","headers":{"A":"b"}})")),
      "gost-plugin;mode=websocket;host=h;path=/;mux=false;tls;sni=s");
  // Written and read back, the map is the same.
  const json g =
      json::parse(R"({"host":"cdn.example.com","path":"/g","mux":true,"tls":true,"sni":"s","insecure":true})");
  const std::string text = gostPluginString(g);
  // The options start after the first ";", which ends the plugin name. text is a named string, so
  // the view into it stays valid during the call.
  auto back = gostFromPluginOpts(std::string_view(text).substr(text.find(';') + 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, g);
}

}  // namespace
}  // namespace corvane::link

#include "common/url.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, opaque;
  bool hasUser;
  std::string username, password;
  bool hasPassword;
  std::string host, path, rawPath;
  bool forceQuery;
  std::string rawQuery, fragment, rawFragment;
  std::string hostname, port, str;
};

// Each row is what Go's url.Parse gives for the input.
const ParseCase kParseCases[] = {
    // User info runs to the last '@' and splits at the first ':'.
    {"http://user:pa:ss@host/p", "http", "", true, "user", "pa:ss", true, "host", "/p", "", false, "", "", "", "host",
     "", "http://user:pa%3Ass@host/p"},
    {"http://a@b@host/", "http", "", true, "a@b", "", false, "host", "/", "", false, "", "", "", "host", "",
     "http://a%40b@host/"},
    {"http://user%40x:p%3Ass@h/", "http", "", true, "user@x", "p:ss", true, "h", "/", "", false, "", "", "", "h", "",
     "http://user%40x:p%3Ass@h/"},
    {"http://u:@h/", "http", "", true, "u", "", true, "h", "/", "", false, "", "", "", "h", "", "http://u:@h/"},
    // IPv6 literals, zones, ports.
    {"http://[::1]:80/x", "http", "", false, "", "", false, "[::1]:80", "/x", "", false, "", "", "", "::1", "80",
     "http://[::1]:80/x"},
    {"http://[fe80::1%25en0]:8080/", "http", "", false, "", "", false, "[fe80::1%en0]:8080", "/", "", false, "", "", "",
     "fe80::1%en0", "8080", "http://[fe80::1%25en0]:8080/"},
    {"http://[fe80::1%25%65n0]/", "http", "", false, "", "", false, "[fe80::1%en0]", "/", "", false, "", "", "",
     "fe80::1%en0", "", "http://[fe80::1%25en0]/"},
    {"http://h:/", "http", "", false, "", "", false, "h:", "/", "", false, "", "", "", "h", "", "http://h:/"},
    {"http://h:65536/", "http", "", false, "", "", false, "h:65536", "/", "", false, "", "", "", "h", "65536",
     "http://h:65536/"},
    // Hosts may escape non-ASCII bytes only; they are written back escaped.
    {"http://h%C3%A9/", "http", "", false, "", "", false, "h\xC3\xA9", "/", "", false, "", "", "", "h\xC3\xA9", "",
     "http://h%C3%A9/"},
    {"http://\xC3\xA9.com/", "http", "", false, "", "", false, "\xC3\xA9.com", "/", "", false, "", "", "",
     "\xC3\xA9.com", "", "http://%C3%A9.com/"},
    // Fragments: decoded, '+' stays.
    {"http://h/#frag%20with+plus", "http", "", false, "", "", false, "h", "/", "", false, "", "frag with+plus", "", "h",
     "", "http://h/#frag%20with+plus"},
    {"http://h/x#a#b", "http", "", false, "", "", false, "h", "/x", "", false, "", "a#b", "a#b", "h", "",
     "http://h/x#a%23b"},
    {"http://h/#", "http", "", false, "", "", false, "h", "/", "", false, "", "", "", "h", "", "http://h/"},
    // Go checks control characters only before the '#'.
    {"http://h#a\x01"
     "b",
     "http", "", false, "", "", false, "h", "", "", false, "",
     "a\x01"
     "b",
     "a\x01"
     "b",
     "h", "", "http://h#a%01b"},
    // Opaque forms and scheme case.
    {"mailto:x@y", "mailto", "x@y", false, "", "", false, "", "", "", false, "", "", "", "", "", "mailto:x@y"},
    {"MAILTO:X@Y?subject=hi", "mailto", "X@Y", false, "", "", false, "", "", "", false, "subject=hi", "", "", "", "",
     "mailto:X@Y?subject=hi"},
    {"HTTP://H/", "http", "", false, "", "", false, "H", "/", "", false, "", "", "", "H", "", "http://H/"},
    // '+' in a path is a plus; the query stays raw.
    {"http://h/a+b?q=a+b", "http", "", false, "", "", false, "h", "/a+b", "", false, "q=a+b", "", "", "h", "",
     "http://h/a+b?q=a+b"},
    {"http://h/a%2Fb", "http", "", false, "", "", false, "h", "/a/b", "/a%2Fb", false, "", "", "", "h", "",
     "http://h/a%2Fb"},
    {"http://h/a(b)", "http", "", false, "", "", false, "h", "/a(b)", "/a(b)", false, "", "", "", "h", "",
     "http://h/a(b)"},
    {"http://h/a b", "http", "", false, "", "", false, "h", "/a b", "/a b", false, "", "", "", "h", "",
     "http://h/a%20b"},
    // Queries: a lone trailing '?' forces an empty query.
    {"http://h/?", "http", "", false, "", "", false, "h", "/", "", true, "", "", "", "h", "", "http://h/?"},
    {"http://h/?a?", "http", "", false, "", "", false, "h", "/", "", false, "a?", "", "", "h", "", "http://h/?a?"},
    {"vless://uuid@host:443?type=ws&path=%2Fws#n", "vless", "", true, "uuid", "", false, "host:443", "", "", false,
     "type=ws&path=%2Fws", "n", "", "host", "443", "vless://uuid@host:443?type=ws&path=%2Fws#n"},
    // Relative forms.
    {"cache_object/foo:bar", "", "", false, "", "", false, "", "cache_object/foo:bar", "", false, "", "", "", "", "",
     "cache_object/foo:bar"},
    {"//host/p", "", "", false, "", "", false, "host", "/p", "", false, "", "", "", "host", "", "//host/p"},
    {"///p", "", "", false, "", "", false, "", "///p", "", false, "", "", "", "", "", "///p"},
    {"*", "", "", false, "", "", false, "", "*", "", false, "", "", "", "", "", "*"},
    {"", "", "", false, "", "", false, "", "", "", false, "", "", "", "", "", ""},
};

TEST(ParseUrl, MatchesGo) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    ASSERT_EQ(u->user.has_value(), c.hasUser);
    if (c.hasUser) {
      EXPECT_EQ(u->user->username, c.username);
      EXPECT_EQ(u->user->password, c.password);
      EXPECT_EQ(u->user->hasPassword, c.hasPassword);
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawPath, c.rawPath);
    EXPECT_EQ(u->forceQuery, c.forceQuery);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->rawFragment, c.rawFragment);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->toString(), c.str);
  }
}

TEST(ParseUrl, ErrorsMatchGoWithoutTheUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:port", R"(invalid port ":port" after host)"},
      {"http://h:80x", R"(invalid port ":80x" after host)"},
      {"http://[::1]x/", R"(invalid port "x" after host)"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h\x01/", "net/url: invalid control character in URL"},
      {"http://h\x7f", "net/url: invalid control character in URL"},
      {"http://h/#bad%zz", R"(invalid URL escape "%zz")"},
      {"http://h/p%", R"(invalid URL escape "%")"},
      {"http://h/p%4", R"(invalid URL escape "%4")"},
      {":foo", "missing protocol scheme"},
      {"http://us er@h/", "net/url: invalid userinfo"},
      {"http://h%41/", R"(invalid URL escape "%41")"},
      {"http://h e/", R"(invalid character " " in host name)"},
      {"http://[fe80::1%25en%2F0]/", R"(invalid URL escape "%2F")"},
      {"cache_object:foo/bar", "first path segment in URL cannot contain colon"},
      {"1http://x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, reason] : cases) {
    SCOPED_TRACE(in);
    auto u = parseUrl(in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), "parse URL: " + reason);
    ASSERT_NE(u.error().cause(), nullptr);
    EXPECT_EQ(u.error().cause()->message(), reason);
  }
}

TEST(ParseUrl, ErrorTextLeavesOutCredentials) {
  auto u = parseUrl("ss://user:secret@host:bad");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message().find("secret"), std::string::npos) << u.error().message();
}

TEST(UrlEscape, QueryAndPathEscapeMatchGo) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a b/c?d", "a+b%2Fc%3Fd", "a%20b%2Fc%3Fd"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a+b=c&d"},
      {"\xC3\xA9/~.-_!*'()", "%C3%A9%2F~.-_%21%2A%27%28%29", "%C3%A9%2F~.-_%21%2A%27%28%29"},
      {";,:@$", "%3B%2C%3A%40%24", "%3B%2C:@$"},
  };
  for (const auto& [in, q, p] : cases) {
    EXPECT_EQ(queryEscape(in), q) << in;
    EXPECT_EQ(pathEscape(in), p) << in;
  }
}

TEST(UrlEscape, UnescapeMatchesGo) {
  EXPECT_EQ(queryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(pathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(queryUnescape("a%2Bb").value(), "a+b");
  for (const char* bad : {"%zz", "%4", "%", "ab%"}) {
    SCOPED_TRACE(bad);
    auto q = queryUnescape(bad);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message().rfind("invalid URL escape ", 0), 0u);
    EXPECT_FALSE(pathUnescape(bad).has_value());
  }
  EXPECT_EQ(queryUnescape("%zz").error().message(), R"(invalid URL escape "%zz")");
}

TEST(UrlEscape, EscapeRoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(queryUnescape(queryEscape(all)).value(), all);
  EXPECT_EQ(pathUnescape(pathEscape(all)).value(), all);
}

TEST(ParseQuery, KeepsOrderAndFirstValue) {
  Query q = parseQuery("a=1&b=2&a=3");
  EXPECT_FALSE(q.error.has_value());
  ASSERT_EQ(q.pairs.size(), 3u);
  EXPECT_EQ(q.pairs[1], (std::pair<std::string, std::string>("b", "2")));
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.all("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(q.has("b"));
  EXPECT_FALSE(q.has("c"));
  EXPECT_EQ(q.get("c"), "");
}

TEST(ParseQuery, FormDecodesAndKeepsEmptyValues) {
  Query q = parseQuery("a+b=c+d&&=e&f&k=v=w");
  EXPECT_FALSE(q.error.has_value());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(q.pairs, (std::vector<P>{{"a b", "c d"}, {"", "e"}, {"f", ""}, {"k", "v=w"}}));
  EXPECT_TRUE(q.has("f"));
}

TEST(ParseQuery, SkipsBadPairsAndKeepsTheFirstError) {
  Query semi = parseQuery("a=1;b=2&c=3");
  ASSERT_TRUE(semi.error.has_value());
  EXPECT_EQ(semi.error->message(), "invalid semicolon separator in query");
  EXPECT_EQ(semi.pairs, (std::vector<std::pair<std::string, std::string>>{{"c", "3"}}));

  Query esc = parseQuery("x=%zz&y=2&z=%gg&w;=1");
  ASSERT_TRUE(esc.error.has_value());
  EXPECT_EQ(esc.error->message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(esc.pairs, (std::vector<std::pair<std::string, std::string>>{{"y", "2"}}));
}

}  // namespace
}  // namespace corvane::common

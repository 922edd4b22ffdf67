#include "common/proxy_env.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_env.h"

namespace corvane::common::http {
namespace {

TEST(EnvironmentProxy, ChoosesLikeGosDefaultTransport) {
  struct Case {
    const char* url;
    EnvironmentProxy env;
    const char* want;  // "" for direct
  };
  const EnvironmentProxy both{"http://hp:3128", "http://sp:3129", ""};
  const Case cases[] = {
      // The scheme of the request picks the variable.
      {"http://sub.example/a", both, "http://hp:3128"},
      {"https://sub.example/a", both, "http://sp:3129"},
      {"https://sub.example/a", {"http://hp:3128", "", ""}, ""},
      {"http://sub.example/a", {"", "http://sp:3129", ""}, ""},
      // Any proxy URL Go's rule takes: no scheme means http; socks5 and
      // https proxies as they are.
      {"http://sub.example/", {"hp:3128", "", ""}, "http://hp:3128"},
      {"http://sub.example/", {"socks5://127.0.0.1:1080", "", ""}, "socks5://127.0.0.1:1080"},
      {"https://sub.example/", {"", "socks5h://user:pw@s:1080", ""}, "socks5h://user:pw@s:1080"},
      {"https://sub.example/", {"", "https://sp:443", ""}, "https://sp:443"},
      // A value that does not parse even as "http://" + value is passed
      // over.
      {"http://sub.example/", {"bad\x7fhost:1", "", ""}, ""},
      // Loopback and localhost always go direct.
      {"http://localhost:8080/", both, ""},
      {"http://127.0.0.1/", both, ""},
      {"http://127.8.9.10/", both, ""},
      {"https://[::1]:8443/", both, ""},
      {"http://[::ffff:127.0.0.1]/", both, ""},
      // NO_PROXY: names match themselves and what lies below them...
      {"http://example.com/", {"hp:1", "", "example.com"}, ""},
      {"http://a.example.com/", {"hp:1", "", "example.com"}, ""},
      {"http://notexample.com/", {"hp:1", "", "example.com"}, "http://hp:1"},
      // ...a leading dot or "*." only what lies below...
      {"http://example.com/", {"hp:1", "", ".example.com"}, "http://hp:1"},
      {"http://b.example.com/", {"hp:1", "", ".example.com"}, ""},
      {"http://example.com/", {"hp:1", "", "*.example.com"}, "http://hp:1"},
      {"http://b.example.com/", {"hp:1", "", "*.example.com"}, ""},
      // ...without regard to case, trimmed, with a port when one is given.
      {"http://Sub.Example.COM/", {"hp:1", "", " EXAMPLE.com , other"}, ""},
      {"http://example.com:8080/", {"hp:1", "", "example.com:8080"}, ""},
      {"http://example.com/", {"hp:1", "", "example.com:8080"}, "http://hp:1"},
      {"https://example.com/", {"", "sp:1", "example.com:443"}, ""},
      // Addresses and ranges match addresses.
      {"http://10.1.2.3/", {"hp:1", "", "10.0.0.0/8"}, ""},
      {"http://11.1.2.3/", {"hp:1", "", "10.0.0.0/8"}, "http://hp:1"},
      {"http://192.168.1.9:81/", {"hp:1", "", "192.168.1.9"}, ""},
      {"http://192.168.1.9:81/", {"hp:1", "", "192.168.1.9:80"}, "http://hp:1"},
      {"http://[2001:db8::1]/", {"hp:1", "", "[2001:db8::1]:80"}, ""},
      {"http://[2001:db8::1]/", {"hp:1", "", "2001:db8::/32"}, ""},
      // "*" alone: nothing goes through the proxy; a port alone is no entry.
      {"http://sub.example/", {"hp:1", "", "other,*"}, ""},
      {"http://sub.example/", {"hp:1", "", ":80"}, "http://hp:1"},
  };
  for (const Case& c : cases) {
    auto got = c.env.proxyFor(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url << " http=" << c.env.httpProxy << " https=" << c.env.httpsProxy
                            << " no=" << c.env.noProxy;
  }
}

TEST(EnvironmentProxy, ACgiProgramRefusesHttpProxy) {
  const EnvironmentProxy cgi{"http://hp:1", "http://sp:2", "", true};
  auto http = cgi.proxyFor("http://sub.example/");
  ASSERT_FALSE(http);
  EXPECT_NE(http.error().message().find("CGI"), std::string::npos);
  // HTTPS_PROXY cannot come from a request header: it stays usable.
  EXPECT_EQ(cgi.proxyFor("https://sub.example/").value(), "http://sp:2");
}

TEST(EnvironmentProxy, ReadsUpperCaseFirstThenLowerCase) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows environment names ignore case: HTTP_PROXY and http_proxy are one variable";
#endif
  corvane::testing::ScopedEnv env({{"HTTP_PROXY", "upper:1"},
                                   {"http_proxy", "lower:1"},
                                   {"HTTPS_PROXY", ""},
                                   {"https_proxy", "socks5://lower:2"},
                                   {"NO_PROXY", ""},
                                   {"no_proxy", "skip.example"},
                                   {"REQUEST_METHOD", ""}});
  const EnvironmentProxy e = EnvironmentProxy::fromEnvironment();
  EXPECT_EQ(e.httpProxy, "upper:1");
  EXPECT_EQ(e.httpsProxy, "socks5://lower:2");
  EXPECT_EQ(e.noProxy, "skip.example");
  EXPECT_FALSE(e.cgi);
}

}  // namespace
}  // namespace corvane::common::http

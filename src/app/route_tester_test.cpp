// The route tester against the settings' routing steps, rule sets compiled
// and matched by the stand-in core, and a loopback DNS server.
#include "app/route_tester.h"

#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "app/rule_set_files.h"
#include "common/files.h"
#include "ruleset/tags.h"
#include "store/store.h"
#include "testing/dns_server.h"
#include "testing/result_matchers.h"

namespace corvane::app {
namespace {

using corvane::testing::FailedWithMessage;
using corvane::testing::Succeeded;
using testing::ProgramFolder;
namespace fs = std::filesystem;

store::Rule rule(std::string kind, std::vector<std::string> values, std::string target) {
  store::Rule r;
  r.kind = std::move(kind);
  r.values = std::move(values);
  r.target = std::move(target);
  return r;
}

// Each test gets its own folder, App and store. The core is written before App is built from the
// folder's options, and the store is opened here and handed to App, so changes made through store_
// are what the tester reads.
class RouteTesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.writeCore();
    app_ = std::make_unique<App>(folder_.options());
    tester_ = app_->find<RouteTester>();
    ASSERT_NE(tester_, nullptr);
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    app_->setStore(store_);
    fs::create_directories(app_->ruleSetDir());
  }

  // Sets a quiet baseline, with ad blocking and scenes off, so that the given rules decide the
  // outcome. "remote" keeps domains from being looked up. more runs last and can therefore
  // override any of these values.
  void settings(std::vector<store::Rule> rules, const std::function<void(store::Settings&)>& more = {}) {
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.routeMode = "rule";
      s.blockAds = false;
      for (auto& scene : s.scenes) scene.enabled = false;
      s.rules = rules;
      s.tunEnabled = false;
      // The exclusion is set while TUN mode is off, which lets the "excluded" cases show that it
      // does not depend on the mode.
      s.tunExclude = "203.0.113.0/24\n";
      s.bypassResolve = "remote";
      if (more) more(s);
      return {};
    }));
  }

  // A rule set of the stand-in's compiled form with one rule (JSON).
  void ruleSet(std::string_view tag, std::string_view rule) {
    // The source file is overwritten on each call; the compiled file is named after the tag, so
    // several sets can exist side by side.
    const fs::path source = app_->ruleSetDir() / "source.json";
    ASSERT_TRUE(common::writeFile(source, R"({"version":2,"rules":[)" + std::string(rule) + "]}"));
    ASSERT_THAT(
        compileRuleSet({}, app_->corePath(), source, ruleset::ruleSetFile(common::pathToUtf8(app_->ruleSetDir()), tag)),
        Succeeded());
  }

  // The position of the first rule of the kind in the stored list, which
  // also holds the steps the store adds.
  std::int64_t indexOf(std::string_view kind) {
    const auto rules = store_->Settings().rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].kind == kind) return static_cast<std::int64_t>(i);
    }
    ADD_FAILURE() << "no rule of kind " << kind;
    // Not -1, because that is a real answer for "final" and "private" and could make a comparison
    // pass by accident.
    return -2;
  }

  // A failed call is recorded and yields an empty RouteMatch, so the caller's comparisons can go
  // on without dereferencing an error.
  RouteMatch test(std::string_view text) {
    auto m = tester_->TestRoute(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message());
    return m ? *m : RouteMatch{};
  }

  // Members are destroyed in reverse order, so app_ goes before the folder it works in. tester_ is
  // a plain pointer obtained from app_ and must not be used after it.
  ProgramFolder folder_;
  std::unique_ptr<App> app_;
  std::shared_ptr<store::Store> store_;
  RouteTester* tester_ = nullptr;
};

TEST_F(RouteTesterTest, WalksTheStepsInOrder) {
  settings({
      rule("suffix", {"example.org"}, "proxy"),
      rule("keyword", {"tracker"}, "block"),
      rule("regex", {"^shop[0-9]+\\."}, "direct"),
      rule("cidr", {"198.51.100.0/24", "2001:db8::/32"}, "direct"),
      rule("geosite", {"test"}, "block"),
  });
  // The rule value "test" refers to the tag "geosite-test", so the set has to be stored under that
  // full name.
  ruleSet("geosite-test", R"({"domain":["listed.example"]})");
  const std::int64_t suffix = indexOf("suffix"), keyword = indexOf("keyword"), regex = indexOf("regex"),
                     cidr = indexOf("cidr"), geosite = indexOf("geosite");
  struct Case {
    const char* text;
    const char* input;
    const char* source;
    std::int64_t index;
    const char* target;
  };
  const Case cases[] = {
      {"https://Example.COM:8443/a/b?q=1#f", "example.com", "final", -1, "final"},
      {"sub.example.org", "sub.example.org", "rule", suffix, "proxy"},
      {"example.org", "example.org", "rule", suffix, "proxy"},
      {"badexample.org", "badexample.org", "final", -1, "final"},
      {"my-tracker.net", "my-tracker.net", "rule", keyword, "block"},
      {"http://shop12.example.net/", "shop12.example.net", "rule", regex, "direct"},
      {"198.51.100.20", "198.51.100.20", "rule", cidr, "direct"},
      {"[2001:db8::5]:443", "2001:db8::5", "rule", cidr, "direct"},
      {"listed.example", "listed.example", "rule", geosite, "block"},
      {"[::1]", "::1", "private", -1, "direct"},
      {"192.168.7.7", "192.168.7.7", "private", -1, "direct"},
      {"fe80::1", "fe80::1", "private", -1, "direct"},
      {"169.254.1.1", "169.254.1.1", "private", -1, "direct"},
      // Excluded from TUN mode: direct whether TUN mode is on or not.
      {"203.0.113.9", "203.0.113.9", "excluded", -1, "direct"},
      {"::ffff:203.0.113.9", "::ffff:203.0.113.9", "excluded", -1, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RouteMatch m = test(c.text);
    EXPECT_EQ(m.input, c.input);
    EXPECT_EQ(m.source, c.source);
    EXPECT_EQ(m.index, c.index);
    EXPECT_EQ(m.target, c.target);
  }
  // Without resolution the address rules are skipped, and the answer says so.
  RouteMatch m = test("example.com");
  // The cidr step makes the walk decide about a lookup; in "remote" mode that leaves a note and no
  // addresses.
  EXPECT_NE(m.note.find("接管 DNS 解析"), std::string::npos);
  EXPECT_EQ(m.resolved, "");
}

TEST_F(RouteTesterTest, RefusesWhatIsNoHost) {
  settings({});
  // Each text fails in routeHost, before the settings are read: blanks and the bare scheme leave
  // nothing, the leading hyphens are refused, and a space, a semicolon or non-ASCII bytes are
  // outside the accepted characters.
  for (const char* text : {"", "   ", "a b.com", "例子.com", "https://", "-rf", "--help", "x.com;rm"}) {
    EXPECT_THAT(tester_->TestRoute(text), FailedWithMessage("请输入网址、域名或 IP 地址")) << text;
  }
}

TEST_F(RouteTesterTest, DomesticSitesAreNotResolvedAndOthersResolveDirect) {
  corvane::testing::DnsServer dns;
  dns.answer("www.baidu.test", {{198, 51, 100, 1}});
  dns.answer("shop.test", {{198, 51, 100, 9}, {192, 0, 2, 9}});
  dns.answer("abroad.test", {{192, 0, 2, 1}});
  // The address rule stands first on purpose: a domain that gets looked up and has a domestic
  // address would be blocked there, before the geosite rule could send it direct.
  settings({rule("geoip", {"cn"}, "block"), rule("geosite", {"cn"}, "direct")}, [&](store::Settings& s) {
    s.bypassResolve = "smart";
    s.directDns = "udp://127.0.0.1:" + std::to_string(dns.port());
  });
  ruleSet("geosite-cn", R"({"domain_suffix":["baidu.test"]})");
  ruleSet("geoip-cn", R"({"ip_cidr":["198.51.100.0/24"]})");

  // In the domestic list: never resolved, so never the address step.
  RouteMatch m = test("www.baidu.test");
  EXPECT_EQ(m.source, "rule");
  EXPECT_EQ(m.index, indexOf("geosite"));
  EXPECT_NE(m.note.find("国内网站名单里的域名不做解析"), std::string::npos);
  EXPECT_EQ(m.resolved, "");
  EXPECT_EQ(dns.udpQueries(), 0);

  // Resolved to a domestic address through the direct DNS server.
  m = test("shop.test");
  EXPECT_EQ(m.source, "rule");
  EXPECT_EQ(m.index, indexOf("geoip"));
  EXPECT_EQ(m.resolved, "198.51.100.9");
  EXPECT_EQ(m.note, "");
  EXPECT_EQ(dns.udpQueries(), 1);

  // Resolved abroad: the address steps are skipped with a note.
  m = test("abroad.test");
  EXPECT_EQ(m.source, "final");
  EXPECT_NE(m.note.find("不是国内地址"), std::string::npos);
}

TEST_F(RouteTesterTest, EncryptedDirectDnsResolvesThroughTheSystem) {
  settings({rule("cidr", {"127.0.0.0/8"}, "block")}, [](store::Settings& s) {
    s.bypassResolve = "direct";
    s.directDns = "https://dns.example/dns-query";
  });
  // The check for private addresses covers typed addresses, not looked-up ones, so a name that
  // leads to loopback still reaches the cidr rule.
  RouteMatch m = test("localhost");
  EXPECT_EQ(m.source, "rule");
  EXPECT_EQ(m.target, "block");
  EXPECT_EQ(m.resolved.rfind("127.", 0), 0u);
}

TEST_F(RouteTesterTest, DirectDnsWithoutAnswerSkipsAddressRules) {
  corvane::testing::DnsServer dns;
  // This range holds every IPv4 address, so reaching final is possible only if the address list
  // stayed empty.
  settings({rule("cidr", {"0.0.0.0/0"}, "block")}, [&](store::Settings& s) {
    s.bypassResolve = "direct";
    s.directDns = "127.0.0.1:" + std::to_string(dns.port());
  });
  RouteMatch m = test("unknown.test");
  EXPECT_EQ(m.source, "final");
  EXPECT_NE(m.note.find("直连 DNS 没有解析出这个域名的 IP"), std::string::npos);
}

TEST_F(RouteTesterTest, RootDomainByThePublicSuffixList) {
  // Trimming comes before the final dot is dropped, leaving "a.b.shop.example.co.uk"; since co.uk
  // is a public suffix, one more label is kept.
  EXPECT_EQ(tester_->RootDomain(" A.B.Shop.Example.CO.UK. "), "example.co.uk");
  EXPECT_EQ(tester_->RootDomain("www.example.com"), "example.com");
  // An address is returned before the suffix list is asked, so its last numbers are not taken for
  // a domain.
  EXPECT_EQ(tester_->RootDomain("203.0.113.4"), "203.0.113.4");
  EXPECT_EQ(tester_->RootDomain("co.uk"), "co.uk");
}

}  // namespace
}  // namespace corvane::app

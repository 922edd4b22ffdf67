#include "update/release.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace corvane::update {
namespace {

using corvane::testing::FailedWithMessage;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using ::testing::HasSubstr;

common::http::Proxied direct() { return {common::http::defaultClient(), "", std::chrono::seconds(30)}; }

TEST(Newer, ComparesNumbersThenReleaseOverPreRelease) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"2.6.10", "2.6.9", true},      {"2.6.9", "2.6.10", false},        {"2.7", "2.6.4", true},
      {"v2.6.4", "2.6.4", false},     {"2.6.4", "v2.6.4", false},        {"2.6.4", "2.6.4-beta", true},
      {"2.6.4-beta", "2.6.4", false}, {"2.6.4-rc2", "2.6.4-rc1", false}, {"2.6.4", "2.6.4.0", false},
      {" v2.6.5 ", "2.6.4", true},    {"2.x.1", "2.0.0", true},          {"", "0", false},
      {"3", "2.99.99", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(CheckAddress, TakesHttpsAndLoopbackHttpOnly) {
  for (const char* ok : {"https://example.com/x", "http://127.0.0.1:8080/a", "http://[::1]:1/", "http://localhost/"}) {
    EXPECT_TRUE(checkAddress(ok)) << ok;
  }
  for (const char* bad : {"http://example.com/x", "ftp://example.com/", "file:///etc/passwd", "http://10.0.0.1/", ""}) {
    EXPECT_FALSE(checkAddress(bad)) << bad;
  }
  EXPECT_THAT(checkAddress("http://user:secret@example.com/token"),
              FailedWithMessage(::testing::Not(HasSubstr("secret"))));
}

TEST(Latest, ReadsTheReleaseRecord) {
  HttpServer server;
  server.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(R"({
    "tag_name": "v2.7.0", "html_url": "https://example.com/r/2.7.0", "body": "# Notes",
    "draft": false,
    "assets": [
      {"name": "Corvane-v2.7.0-windows-amd64.zip", "browser_download_url": "https://example.com/a.zip", "size": 1234},
      {"name": "Corvane-v2.7.0-windows-amd64.zip.sha256", "browser_download_url": "https://example.com/a.sha256", "size": 98}
    ]})"));
  auto r = Latest({}, direct(), "Halvick/Corvane", server.origin());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "2.7.0");
  EXPECT_EQ(r->url, "https://example.com/r/2.7.0");
  EXPECT_EQ(r->notes, "# Notes");
  ASSERT_EQ(r->assets.size(), 2u);
  EXPECT_EQ(r->assets[0], (Asset{"Corvane-v2.7.0-windows-amd64.zip", "https://example.com/a.zip", 1234}));
  EXPECT_EQ(r->asset("Corvane-v2.7.0-windows-amd64.zip.sha256")->size, 98);
  EXPECT_FALSE(r->asset("corvane-v2.7.0-windows-amd64.zip"));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Corvane");
}

TEST(Latest, FailsOnStatusEmptyTagAndBadAnswers) {
  HttpServer server;
  const std::string huge = R"({"tag_name":"v9","body":")" + std::string(kMaxReleaseAnswer + 10, 'x') + "\"}";
  server.on("/repos/o/missing/releases/latest", HttpReply::text(R"({"message":"Not Found"})", 404));
  server.on("/repos/o/huge-error/releases/latest", HttpReply::text(huge, 500));
  server.on("/repos/o/notag/releases/latest", HttpReply::text(R"({"tag_name":"","assets":[]})"));
  server.on("/repos/o/broken/releases/latest", HttpReply::text(R"({"tag_name": "v1", )"));
  server.on("/repos/o/wrongtype/releases/latest", HttpReply::text(R"({"tag_name": 5})"));
  server.on("/repos/o/huge/releases/latest", HttpReply::text(huge));
  server.on("/repos/o/onlyv/releases/latest", HttpReply::text(R"({"tag_name": "v"})"));

  EXPECT_THAT(Latest({}, direct(), "o/missing", server.origin()), FailedWithMessage("GitHub: HTTP 404"));
  EXPECT_THAT(Latest({}, direct(), "o/huge-error", server.origin()), FailedWithMessage("GitHub: HTTP 500"));
  EXPECT_THAT(Latest({}, direct(), "o/notag", server.origin()),
              FailedWithMessage("GitHub: no release found for o/notag"));
  EXPECT_FALSE(Latest({}, direct(), "o/broken", server.origin()));
  EXPECT_FALSE(Latest({}, direct(), "o/wrongtype", server.origin()));
  EXPECT_FALSE(Latest({}, direct(), "o/huge", server.origin()));
  auto onlyV = Latest({}, direct(), "o/onlyv", server.origin());
  ASSERT_TRUE(onlyV) << onlyV.error().message();
  EXPECT_EQ(onlyV->version, "");
}

TEST(Latest, RefusesAPlainHttpApiElsewhere) { EXPECT_FALSE(Latest({}, direct(), "o/r", "http://example.com")); }

}  // namespace
}  // namespace corvane::update

// The routing step of a connection, the core's version text, and the log
// files as the settings switch them.
#include "app/monitor.h"

#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "logfile/folder.h"
#include "store/store.h"

namespace corvane::app {
namespace {

// The target is fixed because connMatch never reads it.
store::Rule rule(std::string kind, std::vector<std::string> values, std::string name = "", std::string app = "") {
  store::Rule r;
  r.kind = std::move(kind);
  r.values = std::move(values);
  r.target = "proxy";
  r.name = std::move(name);
  r.app = std::move(app);
  return r;
}

// Fills just the two fields connMatch looks at, the chain and the core's rule text.
core::Connection conn(std::vector<std::string> chains, std::string coreRule = "") {
  core::Connection c;
  c.chains = std::move(chains);
  c.rule = std::move(coreRule);
  return c;
}

TEST(ConnMatch, StepTagOrCoreRuleTellsWhatRoutedTheConnection) {
  store::Rule set;
  set.kind = "set";
  // Two items with three values between them: the expected count of 2 shows that a set counts its
  // items.
  set.items = {store::RuleItem{"suffix", {"a.example", "b.example"}}, store::RuleItem{"geosite", {"google"}}};
  // The positions matter, since the tags below address these rules by index: 0 is the domain rule,
  // 1 the set and 2 "Web".
  const std::vector<store::Rule> rules = {
      rule("domain", {"x.example"}),
      set,
      rule("suffix", {"a.test", "b.test", "c.test", "d.test", "e.test"}, "Web", "browser"),
  };
  struct Case {
    const char* name;
    core::Connection c;
    core::ConnMatch want;
  };
  // Fields left out of an expected match keep their defaults and are compared too, so "set rule"
  // also checks that no values are copied. The "scene" case carries a rule text that would give
  // "other" on its own, which shows that the tag goes first. In "first step tag wins", the later
  // rule:0 must leave no kind behind.
  const Case cases[] = {
      {"rule with values",
       conn({"Node 1", "proxy", "tvk-step:rule:2"}),
       {.source = "rule",
        .name = "Web",
        .app = "browser",
        .kind = "suffix",
        .values = {"a.test", "b.test", "c.test"},
        .count = 5}},
      {"set rule", conn({"direct", "tvk-step:rule:1"}), {.source = "rule", .kind = "set", .count = 2}},
      {"index outside the copy", conn({"proxy", "tvk-step:rule:7"}), {.source = "rule"}},
      {"scene",
       conn({"Node 1", "tvk-step:scene:ai"}, "rule_set=geosite-openai => route(tvk-step:scene:ai)"),
       {.source = "scene", .scene = "ai"}},
      {"first step tag wins", conn({"tvk-step:scene:cn", "tvk-step:rule:0"}), {.source = "scene", .scene = "cn"}},
      {"final", conn({"Node 1", "proxy"}), {.source = "final"}},
      {"final by name", conn({"proxy"}, "Final"), {.source = "final"}},
      {"private", conn({"direct"}, "ip_is_private=true => route(direct)"), {.source = "private"}},
      {"dns", conn({"direct"}, "protocol=dns => hijack-dns"), {.source = "dns"}},
      {"excluded", conn({"direct"}, "ip_cidr=[10.0.0.0/8] => route(direct)"), {.source = "excluded"}},
      {"other", conn({"direct"}, "inbound=[probe-in] => route(proxy)"), {.source = "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared field by field so that a failure names the field, with the case name from the
    // trace.
    const core::ConnMatch got = connMatch(rules, c.c);
    EXPECT_EQ(got.source, c.want.source);
    EXPECT_EQ(got.scene, c.want.scene);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.app, c.want.app);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.values, c.want.values);
    EXPECT_EQ(got.count, c.want.count);
  }
}

TEST(CoreVersion, ReadsTheVersionTextAndItsChannel) {
  // The blank line after the version matches no key and is skipped.
  const CoreInfo stable = parseCoreVersion(
      "sing-box version 1.14.0\n\nEnvironment: go1.24.0 windows/amd64\nTags: with_gvisor,with_quic\n"
      "Revision: abc123\nCGO: disabled\n");
  EXPECT_EQ(stable, (CoreInfo{true, "1.14.0", "stable", "go1.24.0 windows/amd64", "with_gvisor,with_quic", "abc123",
                              "disabled"}));
  // The "\r\n" ends check that no '\r' is left on the version or on the last value. The lines left
  // out simply leave their fields empty.
  const CoreInfo testing = parseCoreVersion("sing-box version 1.13.0-beta.2\r\nCGO: enabled\r\n");
  EXPECT_EQ(testing.version, "1.13.0-beta.2");
  EXPECT_EQ(testing.channel, "testing");
  EXPECT_EQ(testing.cgo, "enabled");
}

// Runs a whole App on a temporary program folder, so log lines take the real path from App::log
// through the buffer's sink to the file.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(folder_.options());
    // The App creates and owns the Monitor; this pointer is valid only as long as `app_` is.
    monitor_ = app_->find<Monitor>();
    ASSERT_NE(monitor_, nullptr);
  }
  // Builds one side of a settings change. The days to keep default to the same value on both
  // sides, so the pruning step of applyLogFile stays out of these tests.
  store::Settings logging(bool on, std::int64_t mb = 10, std::int64_t keepDays = 0) {
    store::Settings s;
    s.logToFile = on;
    s.logFileMaxMb = mb;
    s.logKeepDays = keepDays;
    return s;
  }
  std::int64_t files() { return result("GetLogFilesInfo")["count"].get<std::int64_t>(); }
  json result(std::string_view op) {
    auto r = app_->ops().callText(op, "[]");
    // ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here
    // and a null JSON is returned.
    EXPECT_TRUE(r);
    return r ? *common::parseJson(*r) : json();
  }
  // Everything written to the log files so far.
  std::string written() {
    std::string all;
    // Iterating over a folder that doesn't exist would throw, so one not yet created counts as
    // empty text.
    if (!std::filesystem::exists(app_->logDir())) return all;
    // The order of directory entries is unspecified; with several files the text may be out of
    // order, so look for parts of it only.
    for (const auto& e : std::filesystem::directory_iterator(app_->logDir())) all += testing::readText(e.path());
    return all;
  }

  // Declared before `app_` and therefore destroyed after it, so the folder is still there while
  // the App shuts down.
  testing::ProgramFolder folder_;
  std::unique_ptr<App> app_;
  Monitor* monitor_ = nullptr;
};

TEST_F(LogFilesTest, SettingsSwitchFileLoggingAndClearingStartsANewFile) {
  // Off to off takes no branch, so the writer slot stays null and the next line reaches only the
  // buffer.
  monitor_->applyLogFile(logging(false), logging(false));
  app_->log("not kept");
  EXPECT_EQ(files(), 0);

  monitor_->applyLogFile(logging(false), logging(true));
  EXPECT_EQ(files(), 1);  // opened by its first line, the start note
  app_->log("first line");
  // Only the limit changes: the same file goes on.
  monitor_->applyLogFile(logging(true), logging(true, 2));
  app_->log("second line");
  EXPECT_EQ(files(), 1);

  // Closes the writer and deletes its file but leaves the writer in its slot, which is why the
  // count goes from 0 back to 1 with the next line and no settings change.
  EXPECT_EQ(result("ClearLogFiles"), 1);
  EXPECT_EQ(files(), 0);
  app_->log("after clearing");
  EXPECT_EQ(files(), 1);

  // The old settings repeat the limit of 2 to match the previous change; only the switch differs,
  // so the writer is taken out and closed.
  monitor_->applyLogFile(logging(true, 2), logging(false));
  app_->log("after switching off");
  const std::string text = written();  // closing wrote everything out
  // This line went into the file that ClearLogFiles deleted, while "after clearing" opened the one
  // being read.
  EXPECT_EQ(text.find("first line"), std::string::npos);
  EXPECT_NE(text.find("after clearing"), std::string::npos);
  EXPECT_EQ(text.find("after switching off"), std::string::npos);
  EXPECT_EQ(text.find("not kept"), std::string::npos);

  const json info = result("GetLogFilesInfo");
  EXPECT_EQ(info["count"], 1);
  // The sizes agree because the writer is closed by now and nothing more is added between reading
  // the text and asking for the totals.
  EXPECT_EQ(info["bytes"].get<std::int64_t>(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(info["dir"], common::pathToUtf8(app_->logDir()));
}

}  // namespace
}  // namespace corvane::app

#include "core/command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/files.h"
#include "testing/temp_dir.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

const std::string kStandin = STANDIN_CORE_PATH;

TEST(RunCommand, CoreVersionOnStandardOutput) {
  auto out = RunCommand({}, kStandin, {"version"}, 10s, false);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output.substr(0, 24), "sing-box version 1.12.0\n");
  EXPECT_NE(out.output.find("\nRevision: "), std::string::npos);
}

TEST(RunCommand, RuleSetCompileAndMatch) {
  testing::TempDir tmp;
  auto source = tmp.file("ads.json");
  ASSERT_TRUE(common::writeFile(source, R"({"version":2,"rules":[{"domain_suffix":["ads.example"]}]})"));
  auto compiled = tmp.file("ads.srs");
  auto c = RunCommand({}, kStandin, {"rule-set", "compile", "--output", compiled.string(), source.string()}, 30s);
  ASSERT_TRUE(c.status) << c.status.error().message() << c.output;
  auto m = RunCommand({}, kStandin, {"rule-set", "match", "-f", "binary", compiled.string(), "x.ads.example"}, 10s);
  ASSERT_TRUE(m.status) << m.output;
  EXPECT_NE(m.output.find("match rules"), std::string::npos) << m.output;
  auto miss = RunCommand({}, kStandin, {"rule-set", "match", "-f", "binary", compiled.string(), "other.org"}, 10s);
  ASSERT_TRUE(miss.status);
  EXPECT_EQ(miss.output.find("match rules"), std::string::npos);

  auto bad = RunCommand({}, kStandin, {"rule-set", "compile", "--output", compiled.string(), tmp.file("none").string()},
                        30s);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
  EXPECT_NE(bad.output.find("FATAL"), std::string::npos);
}

TEST(RunCommand, BoundedByTheLimitAndTheContext) {
  testing::TempDir tmp;
  auto script = tmp.file("slow.sh");
  ASSERT_TRUE(common::writeFile(script, "#!/bin/sh\necho begun\nexec sleep 30\n", 0755));
  auto start = std::chrono::steady_clock::now();
  auto late = RunCommand({}, script, {}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(late.status);
  EXPECT_TRUE(late.status.error().is(kDeadlineExceededCode));
  EXPECT_EQ(late.output, "begun\n");

  // The context's own deadline is the shorter one here.
  start = std::chrono::steady_clock::now();
  auto ctxLate = RunCommand(Context({}, start + 200ms), script, {}, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(ctxLate.status);
  EXPECT_TRUE(ctxLate.status.error().is(kDeadlineExceededCode));

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = RunCommand(stop.get_token(), script, {}, 30s);
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().is(kCanceledCode));
  EXPECT_EQ(cancelled.output, "");
}

}  // namespace
}  // namespace corvane::core

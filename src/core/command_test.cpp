/*
 * Runs real child processes through RunCommand and checks both halves of its result, the status
 * and the captured output. The first two tests use the executable at kStandin for a normal and a
 * failing exit; the third uses a shell script that would sleep forever and is ended by a limit, a
 * deadline or a stop request. Steps within a test build on each other through the files they leave
 * in its TempDir.
 */
#include "core/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::core {
namespace {

using corvane::testing::Succeeded;

using namespace std::chrono_literals;

const std::string kStandin = corvane::testing::kStandinCorePath;

TEST(RunCommand, CoreVersionOnStandardOutput) {
  auto out = RunCommand({}, kStandin, {"version"}, 10s, false);
  ASSERT_THAT(out.status, Succeeded());
  // The prefix is 24 characters with its line feed, so a longer version such as 1.14.01 fails the
  // comparison too.
  EXPECT_EQ(out.output.substr(0, 24), "sing-box version 1.14.0\n");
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
  // A miss is a successful run as well: the exit status does not tell it from a match, so only the
  // output can be compared.
  ASSERT_TRUE(miss.status);
  EXPECT_EQ(miss.output.find("match rules"), std::string::npos);

  // The file none was never written, so the compile has no source to read. The output must survive
  // the failure, as the error itself says no more than the exit status.
  auto bad =
      RunCommand({}, kStandin, {"rule-set", "compile", "--output", compiled.string(), tmp.file("none").string()}, 30s);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
  EXPECT_NE(bad.output.find("FATAL"), std::string::npos);
}

TEST(RunCommand, BoundedByTheLimitAndTheContext) {
  testing::TempDir tmp;
  auto script = tmp.file("slow.sh");
  // The command never ends by itself, so a return at all shows the limit
  // ended it.
  const auto marker = tmp.file("begun");
  // The echo comes before the touch, so once the marker exists the line has been printed. With
  // exec, sleep takes over the shell's process, and ending that process leaves no separate sleep
  // behind.
  ASSERT_TRUE(
      common::writeFile(script, "#!/bin/sh\necho begun\ntouch '" + marker.string() + "'\nexec sleep infinity\n", 0755));
  auto late = RunCommand({}, script, {}, 200ms);
  ASSERT_FALSE(late.status);
  EXPECT_TRUE(late.status.error().is(kDeadlineExceededCode));
  // A loaded machine may not have run the script that far in 200 ms.
  EXPECT_TRUE(std::string("begun\n").starts_with(late.output)) << late.output;

  // Output written before the end is kept: cancelled once the script is
  // known to have printed.
  std::filesystem::remove(marker);
  std::stop_source after;
  std::jthread canceller([&] {
    while (!std::filesystem::exists(marker) && !after.stop_requested()) std::this_thread::sleep_for(10ms);
    after.request_stop();
  });
  // The limit of an hour is far away, so the end of this call has to come from the token.
  auto cut = RunCommand(after.get_token(), script, {}, 1h);
  canceller.join();
  ASSERT_FALSE(cut.status);
  EXPECT_TRUE(cut.status.error().is(kCanceledCode));
  EXPECT_EQ(cut.output, "begun\n");

  // The context's own deadline is the shorter one here.
  auto ctxLate = RunCommand(Context({}, std::chrono::steady_clock::now() + 200ms), script, {}, 1h);
  ASSERT_FALSE(ctxLate.status);
  EXPECT_TRUE(ctxLate.status.error().is(kDeadlineExceededCode));

  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before the call, which must report the cancellation and return no
  // output.
  auto cancelled = RunCommand(stop.get_token(), script, {}, 30s);
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().is(kCanceledCode));
  EXPECT_EQ(cancelled.output, "");
}

}  // namespace
}  // namespace corvane::core

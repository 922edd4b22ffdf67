/*
 * Tests the single-instance hand-over, both between real processes and as plain text. The process
 * tests start copies of the helper program with one shared id and read what each prints: "first",
 * "handed", or a "second" line for a received hand-over. The last test runs encodeHandOver and
 * decodeHandOver directly, with no process.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/piped_child.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::shell {
namespace {

using testing::PipedChild;

// The process id keeps test runs going on at the same time from meeting on one id.
std::string uniqueId(std::string_view name) {
  return "corvane-test-" + std::string(name) + "-" + std::to_string(::getpid());
}

TEST(SingleInstanceTest, SecondCopyHandsItsArgumentsToTheFirstAndEnds) {
  const std::string id = uniqueId("handover");
  testing::TempDir elsewhere;
  // first has to outlive the copies below: it takes their hand-overs and prints them.
  PipedChild first(corvane::testing::kInstanceHelperPath, {id});
  ASSERT_EQ(first.readLine(), "first");

  {
    PipedChild second(corvane::testing::kInstanceHelperPath, {id, "--minimized", "two words"},
                      elsewhere.path().string());
    EXPECT_EQ(second.readLine(), "handed");
    EXPECT_EQ(second.wait(), 0);
  }
  // The helper joins the arguments with spaces, so "two words" shows here without its bounds. The
  // folder is the second copy's own, not that of the first.
  EXPECT_EQ(first.readLine(), "second --minimized two words | " + elsewhere.path().string());

  // A third copy while the first still runs is handed over too.
  PipedChild third(corvane::testing::kInstanceHelperPath, {id});
  EXPECT_EQ(third.readLine(), "handed");
  EXPECT_EQ(first.readLine(), "second | " + std::filesystem::current_path().string());

  EXPECT_EQ(first.wait(), 0);
  // The first copy has ended: the next one runs on its own, although the
  // socket file may still be there.
  PipedChild next(corvane::testing::kInstanceHelperPath, {id});
  EXPECT_EQ(next.readLine(), "first");
}

TEST(SingleInstanceTest, CopiesStartedTogetherEndWithExactlyOneRunning) {
  const std::string id = uniqueId("race");
  std::vector<std::unique_ptr<PipedChild>> copies;
  for (int i = 0; i < 4; ++i)
    copies.push_back(std::make_unique<PipedChild>(corvane::testing::kInstanceHelperPath, std::vector<std::string>{id}));
  // A copy that prints an error raises neither count, so the sums below fail on it.
  int firsts = 0, handed = 0;
  for (auto& c : copies) {
    const std::string line = c->readLine();
    if (line == "first") ++firsts;
    if (line == "handed") ++handed;
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(handed, 3);
}

TEST(SingleInstanceTest, HandOverRoundTripsAndRejectsBadInput) {
  std::vector<std::string> args;
  std::string cwd;
  ASSERT_TRUE(decodeHandOver(encodeHandOver({"--a=1", "ü \"q\""}, "/x y"), args, cwd));
  EXPECT_EQ(args, (std::vector<std::string>{"--a=1", "ü \"q\""}));
  EXPECT_EQ(cwd, "/x y");
  // The bad inputs in turn: not an object, a list element that is no text, args that is no list,
  // and JSON cut short.
  EXPECT_FALSE(decodeHandOver("[]", args, cwd));
  EXPECT_FALSE(decodeHandOver("{\"args\":[1]}", args, cwd));
  EXPECT_FALSE(decodeHandOver("{\"args\":\"x\"}", args, cwd));
  EXPECT_FALSE(decodeHandOver("{", args, cwd));
}

}  // namespace
}  // namespace corvane::shell

/*
 * Runs real commands through StartCmd, Child and RunCommand and checks their output, exit status,
 * signals and what they leave behind. A typical test builds a Cmd with shell(), starts it, reads
 * the output to its end with readAll() and then calls wait(). Where a script must have reached a
 * known point, the test first reads one chunk that the script echoes. Several checks lean on /proc
 * and the usual command line tools.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "platform/process.h"
#include "testing/process_probe.h"
#include "testing/result_matchers.h"

namespace corvane::platform {
namespace {

using corvane::testing::Succeeded;

using namespace std::chrono_literals;

Cmd shell(const std::string& script, std::string input = {}) {
  Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.input = std::move(input);
  PrepareCmd(cmd);
  return cmd;
}

// A zero-length read marks the end of the output. A read error fails the test but still returns
// the text so far, so the caller's comparison shows how far it got.
std::string readAll(Child& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = child.readOutput(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(StartCmd, FeedsInputAndMergesBothOutputs) {
  auto child = StartCmd(shell("cat; echo to-stderr >&2", "line one\nline two\n"));
  ASSERT_THAT(child, Succeeded());
  // The shell runs echo only after cat has seen the end of its input, so this order is fixed and
  // also shows that the input gets closed.
  EXPECT_EQ(readAll(**child), "line one\nline two\nto-stderr\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(StartCmd, DiscardsStandardErrorWhenAsked) {
  Cmd cmd = shell("echo out; echo err >&2");
  cmd.stderrToOutput = false;
  auto child = StartCmd(cmd);
  ASSERT_THAT(child, Succeeded());
  EXPECT_EQ(readAll(**child), "out\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(StartCmd, InputLargerThanAPipeArrivesWhole) {
  // 3 << 20 is 3 * 1,048,576 = 3,145,728 bytes, the count wc prints. A Linux pipe holds 64 KiB by
  // default, so it cannot take all of this before the child reads.
  std::string input(3u << 20, 'x');
  auto child = StartCmd(shell("wc -c", input));
  ASSERT_THAT(child, Succeeded());
  EXPECT_EQ(readAll(**child), "3145728\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(StartCmd, ChildThatIgnoresItsInputDoesNotHangTheStart) {
  std::string input(3u << 20, 'x');
  // The shell ends without reading, so the start and the wait must succeed although nobody takes
  // the input.
  auto child = StartCmd(shell("exit 0", input));
  ASSERT_THAT(child, Succeeded());
  EXPECT_EQ(readAll(**child), "");
  EXPECT_TRUE((*child)->wait());
}

TEST(StartCmd, ExitStatusIsNamed) {
  struct Case {
    std::string script;
    std::string want;
  };
  // $$ is the shell's own pid, so the last two scripts end by a signal and not by an exit code.
  const Case cases[] = {
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto child = StartCmd(shell(c.script));
    ASSERT_THAT(child, Succeeded());
    readAll(**child);
    auto status = (*child)->wait();
    ASSERT_FALSE(status) << c.script;
    EXPECT_EQ(status.error().message(), c.want);
  }
}

TEST(StartCmd, ChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // leaky stays open until StartCmd has returned, so it is there to be inherited when the child is
  // made.
  auto child = StartCmd(shell("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_THAT(child, Succeeded());
  EXPECT_EQ(readAll(**child), "0\n1\n2\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(StartCmd, ChildLeadsItsOwnGroupWithDefaultSignals) {
  // Run directly (no shell in between), so /proc/self is the child itself.
  Cmd group;
  group.path = "cut";
  // Field 5 of stat is the process group. Splitting on spaces works because the second field, the
  // command name, is (cut) and has no space in it.
  group.args = {"-d", " ", "-f5", "/proc/self/stat"};
  PrepareCmd(group);
  auto a = StartCmd(group);
  ASSERT_THAT(a, Succeeded());
  EXPECT_EQ(readAll(**a), std::to_string((*a)->pid()) + "\n");
  EXPECT_TRUE((*a)->wait());

  // We ignore SIGPIPE; the child must not inherit that, nor a blocked mask.
  Cmd signals;
  signals.path = "grep";
  signals.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  PrepareCmd(signals);
  auto b = StartCmd(signals);
  ASSERT_THAT(b, Succeeded());
  EXPECT_EQ(readAll(**b), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_TRUE((*b)->wait());
}

TEST(StartCmd, WorkFolderIsTheCurrentFolder) {
  auto child = StartCmd([] {
    Cmd c = shell("pwd");
    c.dir = "/tmp";
    return c;
  }());
  ASSERT_THAT(child, Succeeded());
  EXPECT_EQ(readAll(**child), "/tmp\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(StartCmd, StartFailuresNameWhatFailed) {
  Cmd missing;
  missing.path = "/nonexistent/sing-box";
  auto a = StartCmd(missing);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(common::kNotExistCode));
  EXPECT_NE(a.error().message().find("/nonexistent/sing-box"), std::string::npos);

  Cmd badDir = shell("true");
  badDir.dir = "/nonexistent/folder";
  auto b = StartCmd(badDir);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("chdir /nonexistent/folder"), std::string::npos);
}

// A path without a slash is looked up in PATH. PrepareCmd is not called, so the start must manage
// without it.
TEST(StartCmd, BareNameIsFoundInPath) {
  Cmd cmd;
  cmd.path = "sh";
  cmd.args = {"-c", "echo found"};
  auto child = StartCmd(cmd);
  ASSERT_THAT(child, Succeeded());
  EXPECT_EQ(readAll(**child), "found\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(Child, InterruptReachesTheGroup) {
  // The script prints ready after setting the trap, so an interrupt sent once that line has been
  // read cannot meet the default action. The shell runs a trap when its foreground command ends,
  // hence the short sleeps.
  auto child = StartCmd(shell("trap 'echo interrupted; exit 5' INT; echo ready; while :; do sleep 0.05; done"));
  ASSERT_THAT(child, Succeeded());
  char buf[64];
  auto n = (*child)->readOutput(buf);
  ASSERT_TRUE(n && *n > 0);
  ASSERT_EQ(std::string(buf, *n), "ready\n");
  ASSERT_TRUE(Interrupt(**child));
  EXPECT_EQ(readAll(**child), "interrupted\n");
  auto status = (*child)->wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "exit status 5");
}

TEST(Child, KillEndsTheWholeGroup) {
  // The script prints the pid of the background sleep, then stays in wait so that the shell is
  // still alive when the kill comes.
  auto child = StartCmd(shell("sleep 30 & echo $!; wait"));
  ASSERT_THAT(child, Succeeded());
  char buf[64];
  auto n = (*child)->readOutput(buf);
  ASSERT_TRUE(n && *n > 0);
  int grandchild = std::stoi(std::string(buf, *n));
  ASSERT_TRUE((*child)->kill());
  auto status = (*child)->wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "signal: killed");
  EXPECT_TRUE(testing::waitProcessGone(grandchild, 60s));
}

TEST(Child, SignalsAfterTheWaitAreRefused) {
  auto child = StartCmd(shell("exit 0"));
  ASSERT_THAT(child, Succeeded());
  readAll(**child);
  ASSERT_TRUE((*child)->wait());
  // After the wait the pid may already belong to another process, so a signal sent to it could hit
  // a stranger.
  auto k = (*child)->kill();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().is(kProcessDoneCode));
  auto i = Interrupt(**child);
  ASSERT_FALSE(i);
  EXPECT_TRUE(i.error().is(kProcessDoneCode));
}

TEST(Child, StopOutputEndsReadingWhileADescendantHoldsThePipe) {
  // The shell exits at once, but sleep inherits the output pipe and keeps it open, so without
  // stopOutput() the read would see no end for 30 seconds.
  auto child = StartCmd(shell("sleep 30 & echo $!"));
  ASSERT_THAT(child, Succeeded());
  ASSERT_TRUE((*child)->wait());
  std::string pidText;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*child)->stopOutput();
  });
  pidText = readAll(**child);
  stopper.join();
  ASSERT_FALSE(pidText.empty());
  int grandchild = std::stoi(pidText);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(testing::waitProcessGone(grandchild, 60s));
}

TEST(Child, DroppedUnwaitedChildIsKilledAndReaped) {
  // Declared outside the block, because leaving the block destroys the child without a wait() and
  // the id is needed after that.
  int pid;
  {
    auto child = StartCmd(shell("sleep 30"));
    ASSERT_THAT(child, Succeeded());
    pid = (*child)->pid();
  }
  // Reaped, not a zombie: the id is gone from /proc.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good());
}

TEST(RunCommand, CollectsOutputAndStatus) {
  auto ok = RunCommand(shell("echo version 1.2; echo warn >&2"), 10s);
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "version 1.2\nwarn\n");

  // A limit as long as the clock allows is no limit at all.
  auto unbounded = RunCommand(shell("echo fine"), common::Duration::max());
  EXPECT_TRUE(unbounded.status);
  EXPECT_EQ(unbounded.output, "fine\n");

  // A failing command still hands back what it printed.
  auto failed = RunCommand(shell("echo bad input; exit 2"), 10s);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "exit status 2");
  EXPECT_EQ(failed.output, "bad input\n");

  Cmd missing;
  missing.path = "/nonexistent/sing-box";
  auto notStarted = RunCommand(missing, 10s);
  ASSERT_FALSE(notStarted.status);
  EXPECT_TRUE(notStarted.status.error().is(common::kNotExistCode));
}

TEST(RunCommand, LimitAndStopKillTheCommand) {
  // The commands never end by themselves, so a return at all shows the limit
  // or the stop ended them.
  auto late = RunCommand(shell("echo started; exec sleep infinity"), 200ms);
  ASSERT_FALSE(late.status);
  EXPECT_TRUE(late.status.error().is(kDeadlineExceededCode));
  // A loaded machine may not have run the shell that far in 200 ms.
  EXPECT_TRUE(std::string("started\n").starts_with(late.output)) << late.output;

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The limit is an hour away, so a prompt return can only come from the stop.
  auto stopped = RunCommand(shell("exec sleep infinity"), 1h, stop.get_token());
  ASSERT_FALSE(stopped.status);
  EXPECT_TRUE(stopped.status.error().is(kCanceledCode));

  std::stop_source already;
  already.request_stop();
  auto never = RunCommand(shell("exec sleep infinity"), 1h, already.get_token());
  ASSERT_FALSE(never.status);
  EXPECT_TRUE(never.status.error().is(kCanceledCode));
}

// 0x3ffffff is 67,108,863, while Linux caps pid_max at 4,194,304.
TEST(WaitPid, ReturnsWhenTheProcessEndsOrAtOnceWithoutOne) {
  // Returning at all is the check: no process to wait for, or one that ends.
  WaitPid(0x3ffffff);  // above pid_max: names no process

  auto child = StartCmd(shell("sleep 0.2"));
  ASSERT_THAT(child, Succeeded());
  const int pid = (*child)->pid();
  // Reaping runs beside WaitPid, since an unreaped child would stay in /proc as a zombie. Declared
  // after child, the thread is joined before child is destroyed.
  std::jthread reaper([&] { (void)(*child)->wait(); });
  WaitPid(pid);
  EXPECT_TRUE(testing::processGone(pid));
}

}  // namespace
}  // namespace corvane::platform

// One store per data folder, across processes, and writes that a kill cuts
// short. The other side is the store_writer helper (writer_helper/main.cpp)
// in a process of its own; every wait here is on its pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

extern char** environ;

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

// A store_writer process with a pipe to its standard input and one from its
// standard output.
class Writer {
 public:
  Writer(const fs::path& dir, const char* mode) {
    // A write to a helper that has been killed must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string dirText = common::pathToUtf8(dir);
    std::vector<char*> argv{const_cast<char*>(corvane::testing::kStoreWriterPath), const_cast<char*>(dirText.c_str()),
                            const_cast<char*>(mode), nullptr};
    const int rc = ::posix_spawn(&pid_, corvane::testing::kStoreWriterPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << corvane::testing::kStoreWriterPath;
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  // The next line the helper prints; none when it has ended.
  std::optional<std::string> line() {
    std::string text;
    char c;
    for (;;) {
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return text;
      text.push_back(c);
    }
  }

  // Asks for one more write.
  bool go() { return ::write(in_, "w", 1) == 1; }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void killNow() { ::kill(pid_, SIGKILL); }
  // Waits for the end of the process; its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

std::size_t nodeCount(const Store& store) { return store.Profiles(store.CurrentGroupID()).size(); }

TEST(StoreFolderLock, ASecondProcessIsRefusedWithTheFolderNamed) {
  corvane::testing::TempDir dir;
  Writer first(dir.path(), "hold");
  ASSERT_EQ(first.line(), "open");

  // This process is the second opener...
  auto here = Store::Open(dir.path());
  ASSERT_FALSE(here);
  EXPECT_TRUE(here.error().is(common::kLockedCode));
  EXPECT_NE(here.error().message().find(common::pathToUtf8(dir.path())), std::string::npos) << here.error().message();

  // ...and so is a third process.
  Writer third(dir.path(), "hold");
  auto refused = third.line();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("error ", 0), 0u) << *refused;
  EXPECT_NE(refused->find(common::pathToUtf8(dir.path())), std::string::npos) << *refused;
  EXPECT_TRUE(WIFEXITED(third.reap()));

  // Once the holder has closed the store, the folder opens.
  first.closeInput();
  const int status = first.reap();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after = Store::Open(dir.path());
  ASSERT_TRUE(after) << after.error().message();
}

TEST(StoreFolderLock, ALockLeftByAKilledProcessDoesNotBlock) {
  corvane::testing::TempDir dir;
  Writer holder(dir.path(), "hold");
  ASSERT_EQ(holder.line(), "open");
  holder.killNow();
  const int status = holder.reap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The lock file is still there; the lock on it went with the process.
  EXPECT_TRUE(fs::exists(dir.path() / kLockFile));
  auto store = Store::Open(dir.path());
  ASSERT_TRUE(store) << store.error().message();
}

TEST(StoreFolderLock, AWriterKilledAtAnyMomentLeavesTheLastOrTheNextState) {
  corvane::testing::TempDir dir;
  // Fixed seed: the same kill moments on every run.
  std::mt19937 rng(20261217);
  std::size_t acknowledged = 0;
  // Nodes the helper adds per write.
  constexpr std::size_t batch = 40;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    Writer writer(dir.path(), "write");
    auto opened = writer.line();
    ASSERT_TRUE(opened) << "round " << round;
    ASSERT_EQ(*opened, "open " + std::to_string(acknowledged)) << "round " << round;
    // A few acknowledged writes, then one that the kill cuts short at some
    // moment: before it starts, while it writes or after it has ended.
    const int writes = static_cast<int>(rng() % 3);
    for (int i = 0; i < writes; ++i) {
      ASSERT_TRUE(writer.go());
      auto ack = writer.line();
      ASSERT_TRUE(ack) << "round " << round;
      ASSERT_EQ(*ack, std::to_string(acknowledged + batch)) << "round " << round;
      acknowledged += batch;
    }
    ASSERT_TRUE(writer.go());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    writer.killNow();
    writer.reap();

    // The store opens at once, with the last acknowledged state or the
    // next one, never anything in between.
    auto store = Store::Open(dir.path());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().message();
    const std::size_t now = nodeCount(**store);
    EXPECT_TRUE(now == acknowledged || now == acknowledged + batch)
        << "round " << round << ": " << now << " nodes after " << acknowledged << " acknowledged";
    acknowledged = now;
    // No writer's temporary file outlives the next opening.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "round " << round << ": " << name;
    }
  }
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace corvane::store

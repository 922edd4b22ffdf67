/*
 * Drives HeadlessShell through two pipes: the test writes JSON lines into one and reads replies
 * and events from the other while Run works on a second thread. Each case calls start first. The
 * run ends by closing the input or by Quit, and result_ may be read only after runner_ has been
 * joined. The cases cover replies and errors, dialogs and clipboard, and recovery from an overlong
 * line.
 */
#include "shell/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane::shell {
namespace {

// A headless host on pipes, run on a thread of the test.
class HeadlessFixture : public ::testing::Test {
 protected:
  // The host gets the read end of in_ and the write end of out_. host_ is set before the thread
  // starts because the thread uses it at once.
  void start(CallFunc call, Hooks hooks) {
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    host_ = std::make_unique<HeadlessShell>(std::move(call), std::move(hooks), in_[0], out_[1]);
    runner_ = std::jthread([this] { result_ = host_->Run(); });
  }
  void TearDown() override {
    // Closing the input comes first: it lets Run return, so the join on the next line can finish,
    // and only then may the host be destroyed.
    closeInput();
    runner_ = {};
    host_.reset();
    for (int fd : {in_[0], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void send(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // One read may bring several lines, so what follows the newline stays in buffer_ for the next
  // call. A read error also gives "<eof>".
  std::string readLine() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return "<eof>";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void closeInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    // Marks the end as closed, so TearDown can call this again after finish.
    in_[1] = -1;
  }
  void finish() {
    closeInput();
    // Assigning an empty jthread joins the old one, so result_ is settled from here on.
    runner_ = {};
    ::close(out_[1]);
    // With the last write end closed, readLine gets the remaining output and then "<eof>"; -1
    // keeps TearDown from closing it twice.
    out_[1] = -1;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
  std::unique_ptr<HeadlessShell> host_;
  common::Status result_;
  // Declared after host_ and result_, so it is destroyed, and thus joined, before them.
  std::jthread runner_;
};

TEST_F(HeadlessFixture, AnswersCallsLineByLineAndKeepsRunningAfterABadMessage) {
  std::atomic<bool> started{false};
  std::vector<std::string> order;
  std::mutex orderMu;
  Hooks hooks;
  hooks.startup = [&] { started = true; };
  hooks.shutdown = [&] {
    std::lock_guard l(orderMu);
    order.push_back(started ? "shutdown after startup" : "shutdown alone");
  };
  start(
      [&](std::string_view name, const json& args) -> Reply {
        if (name == "Echo") {
          // Emitted before the call returns, so the event line must come out ahead of the reply.
          host_->Emit("echoed", args.dump());
          return args.dump();
        }
        return common::fail("unknown operation");
      },
      std::move(hooks));

  send(R"({"id":1,"call":"Echo","args":["a",2]})");
  EXPECT_EQ(readLine(), R"({"event":"echoed","data":["a",2]})");
  EXPECT_EQ(readLine(), R"({"id":1,"result":["a",2]})");
  send("{broken");
  // rfind from position 0 is a prefix test; the parser's own wording after "bridge: " is left
  // open.
  EXPECT_EQ(readLine().rfind(R"({"id":null,"error":"bridge: )", 0), 0u);
  send("   ");  // blank lines are skipped
  send(R"({"id":2,"call":"Missing"})");
  // Had the blank line been answered, that answer would show up here instead.
  EXPECT_EQ(readLine(), R"({"id":2,"error":"unknown operation"})");
  send(R"({"id":3,"shell":"isMaximised"})");
  EXPECT_EQ(readLine(), R"({"id":3,"result":false})");
  send(R"({"id":4,"shell":"fly"})");
  EXPECT_EQ(readLine(), R"({"id":4,"error":"unknown host function \"fly\""})");

  finish();
  EXPECT_TRUE(result_);
  EXPECT_EQ(readLine(), "<eof>");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "shutdown after startup");
}

TEST_F(HeadlessFixture, QuitEndsTheRunAndDialogsTakeQueuedAnswers) {
  start([](std::string_view, const json&) -> Reply { return std::string("null"); }, {});
  EXPECT_EQ(*host_->OpenFileDialog({}), "");
  send(R"({"id":1,"shell":"answerDialog","args":["/tmp/a b.png"]})");
  // Reading the reply first makes sure the answer is queued before the dialog asks for it.
  EXPECT_EQ(readLine(), R"({"id":1,"result":null})");
  EXPECT_EQ(*host_->OpenFileDialog({}), "/tmp/a b.png");
  EXPECT_EQ(*host_->OpenFileDialog({}), "");

  // The clipboard is the host's own: what is set is read back whole.
  send(R"({"id":2,"shell":"clipboardGet"})");
  EXPECT_EQ(readLine(), R"({"id":2,"result":""})");
  // In the raw string \n and \" are JSON escapes, so the stored text holds a real newline and
  // quotes, and the reply must escape them again.
  send(R"({"id":3,"shell":"clipboardSet","args":["vless://a\n\"b\""]})");
  EXPECT_EQ(readLine(), R"({"id":3,"result":true})");
  send(R"({"id":4,"shell":"clipboardGet"})");
  EXPECT_EQ(readLine(), R"({"id":4,"result":"vless://a\n\"b\""})");
  send(R"({"id":5,"shell":"clipboardSet","args":[1]})");
  EXPECT_EQ(readLine(), R"({"id":5,"error":"clipboardSet: want one text argument"})");

  host_->Show();
  EXPECT_TRUE(host_->visible());
  host_->Hide();
  EXPECT_FALSE(host_->visible());

  host_->Quit();
  runner_ = {};  // Run returns although the input is still open
  EXPECT_TRUE(result_);
}

TEST_F(HeadlessFixture, AnOverlongLineGetsAnErrorAndTheNextLineIsRead) {
  start([](std::string_view name, const json&) -> Reply { return common::jsonQuote(name); }, {});
  // Needs its own thread: a write blocks while the pipe is full, and the test must be free to read
  // the replies.
  std::thread writer([this] {
    const std::string chunk(1 << 20, 'x');
    // Stops only once written is above kMaxMessage, so the line is over the limit even if that is
    // an exact multiple of the chunk.
    for (std::size_t written = 0; written <= kMaxMessage; written += chunk.size()) {
      ASSERT_EQ(::write(in_[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    // The leading newline ends the overlong line; send adds the one that ends the call.
    send("\n{\"id\":5,\"call\":\"After\"}");
  });
  EXPECT_EQ(readLine(), R"({"id":null,"error":"bridge: message too large"})");
  EXPECT_EQ(readLine(), R"({"id":5,"result":"After"})");
  writer.join();
}

}  // namespace
}  // namespace corvane::shell

/*
 * Checks the message format by itself, then the bridge with its tasks, and last the task pool
 * underneath. The threaded tests use gates and condition variables instead of sleeps, so they
 * prove that jobs overlap without depending on timing; if jobs did not overlap, such a test would
 * hang and not fail. Where the order of replies is open, the lines are sorted before they are
 * compared.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::shell {
namespace {

TEST(BridgeMessageTest, ReadsCallsAndHostFunctions) {
  struct Case {
    std::string text;
    std::string want;  // "call Name args" / "shell name args" / "error <part> id"
  };
  // 9007199254740991 is 2^53 - 1, the largest integer JavaScript holds exactly along with its
  // neighbours. The errors ending in a number show that the id is kept when a later check fails;
  // those ending in "none" fail before an id is read.
  const std::vector<Case> cases = {
      {R"({"id":1,"call":"GetState","args":[]})", "call GetState [] 1"},
      {R"({"id":2,"call":"GetProfiles","args":[0]})", "call GetProfiles [0] 2"},
      {R"({"id":3,"call":"UIReady"})", "call UIReady [] 3"},
      {R"({"id":4,"call":"UIReady","args":null})", "call UIReady [] 4"},
      {R"({"id":5.0,"shell":"minimise","args":[],"extra":true})", "shell minimise [] 5"},
      {R"({"id":9007199254740991,"call":"X"})", "call X [] 9007199254740991"},
      {R"({"id":6,"call":"X","args":{"a":1}})", "error the arguments must be a list 6"},
      {R"({"id":7,"call":"","args":[]})", "error non-empty text 7"},
      {R"({"id":8,"call":3})", "error non-empty text 8"},
      {R"({"id":9,"call":"A","shell":"b"})", "error either 9"},
      {R"({"id":10})", "error either 10"},
      {R"({"id":1.5,"call":"X"})", "error integer id none"},
      {R"({"id":"1","call":"X"})", "error integer id none"},
      {R"({"call":"X"})", "error integer id none"},
      {R"([1,2])", "error must be an object none"},
      {R"({"id":1,"call":)", "error bridge: none"},
      {"", "error bridge: none"},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> id;
    auto m = parseMessage(c.text, &id);
    std::string got;
    if (m) {
      got = std::string(m->kind == Message::Kind::call ? "call " : "shell ") + m->name + " " + m->args.dump() + " " +
            std::to_string(m->id);
    } else {
      // Takes the text between "error " (6 characters) and the last space: "error either 9" gives
      // "either".
      const auto part = c.want.substr(6, c.want.rfind(' ') - 6);
      EXPECT_NE(m.error().message().find(part), std::string::npos) << c.text << " -> " << m.error().message();
      // The fragment was checked just above, so the comparison below really tests the id.
      got = "error " + part + " " + (id ? std::to_string(*id) : "none");
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(BridgeMessageTest, WritesRepliesAndEvents) {
  EXPECT_EQ(replyMessage(3, std::string("{\"a\":1}")), R"({"id":3,"result":{"a":1}})");
  EXPECT_EQ(replyMessage(4, std::string()), R"({"id":4,"result":null})");
  EXPECT_EQ(replyMessage(5, common::fail("节点 \"x\" <不存在>")),
            R"({"id":5,"error":"节点 \"x\" \u003c不存在\u003e"})");
  EXPECT_EQ(replyMessage(std::nullopt, common::fail("bad")), R"({"id":null,"error":"bad"})");
  EXPECT_EQ(eventMessage("state", "{\"running\":true}"), R"({"event":"state","data":{"running":true}})");
  EXPECT_EQ(eventMessage("latency-done", ""), R"({"event":"latency-done","data":null})");
  EXPECT_EQ(eventMessage("a\u2028b", "1"), "{\"event\":\"a\\u2028b\",\"data\":1}");
}

// Collects what the bridge posts.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void post(std::string s) {
    {
      std::lock_guard l(mu);
      lines.push_back(std::move(s));
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into it.
    cv.notify_all();
  }
  // Returns a copy made under the lock. It may hold more than n lines if others arrived meanwhile.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return lines.size() >= n; });
    return lines;
  }
};

TEST(BridgeTest, RunsEachCallOnItsOwnTaskAndKeepsEventsBeforeTheirReply) {
  Outbox out;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  // The handler needs the bridge that is still being built, so it goes through this pointer, which
  // is set before the first message is received.
  Bridge* self = nullptr;
  Bridge bridge(
      [&](std::string_view name, const json& args) -> Reply {
        if (name == "Slow") {
          // Waits for a later call: both must run at once.
          std::unique_lock l(gateMu);
          gateCv.wait(l, [&] { return open; });
          return std::string("\"slow\"");
        }
        if (name == "Open") {
          // Emitted before the gate opens, so neither reply can come earlier and the event is sure
          // to be the first line.
          self->emit("opened", args.dump());
          {
            std::lock_guard l(gateMu);
            open = true;
          }
          gateCv.notify_all();
          return std::string("true");
        }
        return common::fail("unknown operation \"" + std::string(name) + "\"");
      },
      nullptr, [&](std::string s) { out.post(std::move(s)); });
  self = &bridge;

  bridge.receive(R"({"id":1,"call":"Slow","args":[]})");
  bridge.receive(R"({"id":2,"call":"Open","args":[7]})");
  // Three lines: the event and the two replies.
  auto lines = out.waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  // The slow call could only finish because the later one ran meanwhile;
  // once released, either reply may leave first, but the event always
  // leaves before the reply of the call that sent it.
  EXPECT_EQ(lines[0], R"({"event":"opened","data":[7]})");
  std::vector<std::string> replies(lines.begin() + 1, lines.end());
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies[0], R"({"id":1,"result":"slow"})");
  EXPECT_EQ(replies[1], R"({"id":2,"result":true})");

  bridge.receive(R"({"id":3,"call":"Nope"})");
  bridge.receive("not json");
  // The host handler was passed as nullptr, so this must come back as an error and not as a crash.
  bridge.receive(R"({"id":4,"shell":"minimise"})");
  lines = out.waitFor(6);
  // Waiting for all tasks and reading again would bring a surplus reply to light, which the first
  // wait could miss.
  bridge.drain();
  lines = out.waitFor(6);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> rest(lines.begin() + 3, lines.end());
  // Sorting puts ids 3 and 4 ahead of null, since digits come before letters.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest[0], R"({"id":3,"error":"unknown operation \"Nope\""})");
  EXPECT_EQ(rest[1], R"({"id":4,"error":"bridge: no handler for minimise"})");
  // Only the start is compared; the rest is the parser's own wording.
  EXPECT_EQ(rest[2].rfind(R"({"id":null,"error":"bridge: )", 0), 0u) << rest[2];
}

TEST(BridgeTest, AnExceptionOfAHandlerBecomesAnErrorReply) {
  Outbox out;
  {
    // The inner block destroys the bridge, which waits for the call, so the reply is already in
    // the outbox afterwards. The outbox lives outside because the bridge posts to it until then.
    Bridge bridge(
        nullptr, [](std::string_view, const json&) -> Reply { throw std::runtime_error("boom"); },
        [&](std::string s) { out.post(std::move(s)); });
    bridge.receive(R"({"id":1,"shell":"drag"})");
  }
  EXPECT_EQ(out.waitFor(1)[0], R"({"id":1,"error":"drag: internal error: boom"})");
}

TEST(TaskPoolTest, RunsJobsTogetherUpToItsLimitAndWaits) {
  TaskPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 7; ++i) {
    pool.post([&] {
      std::unique_lock l(mu);
      // Counted under the lock on entry. Each job then stays inside until release is set, so the
      // first ones fill the pool and hold the others back.
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      --running;
      ++done;
    });
  }
  {
    std::unique_lock l(mu);
    // Reached only if three jobs are inside at the same moment.
    cv.wait(l, [&] { return running == 3; });
    // Set under the lock, so no job can miss it between testing the flag and going to sleep.
    release = true;
  }
  cv.notify_all();
  pool.wait();
  // Read without the lock, because after wait no job is left to change the counters.
  EXPECT_EQ(done, 7);
  // The four later jobs are counted too, so the limit also held after the release.
  EXPECT_EQ(peak, 3);
  // The pool takes work again after it went idle.
  std::atomic<int> later{0};
  pool.post([&] { ++later; });
  pool.wait();
  EXPECT_EQ(later.load(), 1);
}

}  // namespace
}  // namespace corvane::shell

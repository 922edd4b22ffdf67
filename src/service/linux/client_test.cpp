/*
 * Checks Client against a scripted peer on a live connection: the exact request lines it writes,
 * and what it makes of good, odd and broken replies. A test gives the Fixture a script that reads
 * the request, may answer, and ends the connection by returning. One-shot requests (Hello,
 * SetAutostart) come first; then runs, where StartCore leaves a Remote whose connection goes on
 * carrying log and exit lines. What a script captures by reference is declared before the Fixture,
 * so it outlives the server that uses it.
 */
#include "service/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <latch>

#include "core/process.h"
#include "service/linux/service_testing.h"

namespace corvane::service {
namespace {

using common::json;
using testing::FakeManager;
using testing::ScriptedServer;

// Sends text on the connection (a test failure when it cannot).
void send(UnixConn& c, std::string_view text) { ASSERT_TRUE(c.write(text)); }

std::string message(const common::Error& e) { return e.message(); }

// The manager reports this process as the service, because the scripted server runs in it; the
// client compares that pid with the pipe's owner before it sends. The client is built from the
// other two members, so their declaration order matters.
struct Fixture {
  explicit Fixture(ScriptedServer::Script script)
      : server(std::move(script)),
        manager(std::make_shared<FakeManager>(::getpid())),
        client(manager, server.transport()) {}
  ScriptedServer server;
  std::shared_ptr<FakeManager> manager;
  Client client;
};

const Status kStatus{.version = "2.6.4",
                     .protocol = 1,
                     .dir = "/opt/Corvane Service",
                     .coreHash = "ab",
                     .running = false,
                     .autostart = "/x/Corvane.exe"};

TEST(ClientTest, HelloSendsOneLineAndReadsTheStatus) {
  std::promise<std::string> got;
  Fixture f([&](UnixConn& c, LineReader& r) {
    got.set_value(*r.readLine());
    send(c, *encodeLine(Reply{.status = kStatus}));
  });
  auto st = f.client.Hello({});
  ASSERT_TRUE(st) << message(st.error());
  EXPECT_EQ(*st, kStatus);
  EXPECT_EQ(got.get_future().get(), R"({"op":"hello"})");
}

TEST(ClientTest, SetAutostartSendsPathAndFlagAndMayGetNoStatus) {
  std::vector<std::string> got;
  Fixture f([&](UnixConn& c, LineReader& r) {
    got.push_back(*r.readLine());
    // One vector serves both calls: the script runs anew for each connection, so the size after
    // the push is 1 for the first request, which gets a status, and 2 for the second, which gets
    // an empty object.
    send(c, got.size() == 1 ? *encodeLine(Reply{.status = kStatus}) : "{}\n");
  });
  auto set = f.client.SetAutostart({}, "/x/Corvane.exe", true);
  ASSERT_TRUE(set) << message(set.error());
  EXPECT_EQ(set->value(), kStatus);
  // An empty path and a false flag are omitted from the JSON, which leaves the op alone; an empty
  // reply object is a success without a status.
  auto cleared = f.client.SetAutostart({}, "", false);
  ASSERT_TRUE(cleared) << message(cleared.error());
  EXPECT_FALSE(cleared->has_value());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"op":"autostart","path":"/x/Corvane.exe","enabled":true})",
                                           R"({"op":"autostart"})"}));
}

TEST(ClientTest, ExchangeRefusalsAndOddReplies) {
  struct Case {
    const char* name;
    std::string reply;
    const char* want;
  };
  // The first reply passes through two layers of escapes: the C++ literal gives C:\\x.lnk in the
  // JSON text, which decodes to C:\x.lnk. A null want checks only that the call fails, not the
  // wording. A connection that ends between lines gives EOF, one that ends inside a line gives
  // unexpected EOF.
  const Case cases[] = {
      {"refusal word for word", "{\"error\":\"not a program: C:\\\\x.lnk\"}\n", R"(not a program: C:\x.lnk)"},
      {"no status", "{\"started\":true}\n", "no status"},
      {"not JSON", "<html>\n", nullptr},
      {"closed without a reply", "", "EOF"},
      {"died mid-reply", R"({"status":{"vers)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Fixture f([&](UnixConn& conn, LineReader& r) {
      // The request is taken before the script returns, because a close with unread input can
      // reach the client as a reset instead of an end of file.
      ASSERT_TRUE(r.readLine());
      if (!c.reply.empty()) send(conn, c.reply);
    });
    auto st = f.client.Hello({});
    ASSERT_FALSE(st) << c.name;
    if (c.want) {
      EXPECT_EQ(message(st.error()), c.want) << c.name;
    }
  }
}

TEST(ClientTest, OverLongReplyLineIsRefused) {
  Fixture f([&](UnixConn& conn, LineReader& r) {
    ASSERT_TRUE(r.readLine());
    // With chunks of 1 MiB, a cap of n MiB lets the loop write n + 1 of them, so the total passes
    // it.
    std::string chunk(1 << 20, 'x');
    // More than the cap, without a line end; the client stops reading.
    for (std::size_t sent = 0; sent <= kMaxReplyLine; sent += chunk.size()) {
      if (!conn.write(chunk)) return;
    }
  });
  auto st = f.client.Hello({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kLineTooLongCode)) << message(st.error());
}

TEST(ClientTest, NotRunningIsTheSentinelAndNoPipeIsOpened) {
  std::atomic<int> connections = 0;
  Fixture f([&](UnixConn&, LineReader&) { ++connections; });
  for (ServiceState s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::StopPending}) {
    f.manager->q.state = s;
    auto st = f.client.Hello({});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrNotRunning));
    EXPECT_EQ(message(st.error()), "the Corvane service is not running");
  }
  f.manager->q = ServiceQuery{};
  auto st = f.client.StartCore({}, json::object(), {}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrNotRunning));
  EXPECT_EQ(connections.load(), 0);
}

TEST(ClientTest, PipeOfAnotherProcessIsNotTrusted) {
  std::atomic<int> requests = 0;
  Fixture f([&](UnixConn&, LineReader& r) {
    if (r.readLine()) ++requests;
  });
  f.manager->q.pid = 1;  // the service runs as some other process
  auto st = f.client.Hello({});
  ASSERT_FALSE(st);
  EXPECT_EQ(message(st.error()), "the pipe does not belong to the Corvane service");
  EXPECT_FALSE(st.error().is(kErrNotRunning));
  EXPECT_EQ(requests.load(), 0);
}

TEST(ClientTest, AccessDeniedIsTheOtherUserSentinel) {
  class Denied final : public Transport {
   public:
    common::Result<std::unique_ptr<Conn>> dial(const core::Context&) override {
      return common::fail("open \\\\.\\pipe\\CorvaneService: Access is denied.", std::string(kAccessDeniedCode));
    }
  };
  Client client(std::make_shared<FakeManager>(::getpid()), std::make_shared<Denied>());
  auto st = client.Hello({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrOtherUser));
  EXPECT_EQ(message(st.error()), "the Corvane service was installed by another user");
}

// A script that reads the request, tells the test, and never answers until
// the test ends.
struct SilentService {
  std::latch requested{1};
  std::latch release{1};
  ScriptedServer::Script script() {
    return [this](UnixConn&, LineReader& r) {
      ASSERT_TRUE(r.readLine());
      requested.count_down();
      release.wait();
    };
  }
};

// Lets the silent service go before the server is joined, however the test
// body ended.
struct Release {
  SilentService& s;
  ~Release() { s.release.count_down(); }
};

TEST(ClientTest, ExchangeEndsAtTheCallersDeadline) {
  SilentService silent;
  Fixture f(silent.script());
  // Declared after the Fixture and so destroyed before it: the script leaves release.wait(), and
  // only then can the server be joined. The other order would hang.
  Release release{silent};
  core::Context ctx;
  auto st = f.client.Hello(ctx.withTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDeadlineExceededCode)) << message(st.error());
}

TEST(ClientTest, ExchangeEndsWhenTheCallerCancels) {
  SilentService silent;
  Fixture f(silent.script());
  Release release{silent};
  std::stop_source stop;
  // The call blocks, so it gets its own thread. The test thread waits for the request to arrive
  // before it cancels, so the stop strikes a pending exchange and not the dial.
  auto pending = std::async(std::launch::async, [&] { return f.client.Hello(core::Context(stop.get_token())); });
  silent.requested.wait();  // the client now waits for the reply
  stop.request_stop();
  auto canceled = pending.get();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(core::kCanceledCode)) << message(canceled.error());
}

// ---- Runs --------------------------------------------------------------------

TEST(ClientTest, StartSendsConfigAndRuleSetsThenRelaysLinesUntilACleanExit) {
  std::promise<std::string> got;
  Fixture f([&](UnixConn& c, LineReader& r) {
    got.set_value(*r.readLine());
    // The first log line travels in the same write as the start confirmation, so it may be read
    // before StartCore has returned and must still be relayed.
    send(c, "{\"started\":true}\n{\"log\":\"first\"}\n");
    // The status reply and the empty log text produce no line; the empty exit text is a clean end,
    // for which Wait succeeds.
    send(c, "{\"status\":{\"protocol\":1}}\n{\"log\":\"\"}\n{\"log\":\"second\"}\n{\"exit\":\"\"}\n");
  });
  std::vector<std::string> lines;
  // Rule-set bytes travel as base64: 0x01 0x02 is 000000 010000 0010, the last group padded to
  // 001000, which gives the digits 0, 16 and 8, or A, Q and I, plus one = sign.
  auto remote = f.client.StartCore({}, json::parse(R"({"log":{"level":"warn"}})"), {{"cn.srs", "\x01\x02"}},
                                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(remote) << message(remote.error());
  EXPECT_TRUE((*remote)->Wait());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(got.get_future().get(), R"({"op":"start","config":{"log":{"level":"warn"}},"ruleSets":{"cn.srs":"AQI="}})");
}

TEST(ClientTest, ExitTextBecomesTheWaitErrorWordForWord) {
  Fixture f([&](UnixConn& c, LineReader& r) {
    ASSERT_TRUE(r.readLine());
    send(c, "{\"started\":true}\n{\"exit\":\"exit status 1\"}\n");
  });
  auto remote = f.client.StartCore({}, json::object(), {}, {});
  ASSERT_TRUE(remote) << message(remote.error());
  auto end = (*remote)->Wait();
  ASSERT_FALSE(end);
  EXPECT_EQ(message(end.error()), "exit status 1");
}

TEST(ClientTest, RunThatBreaksBeforeItsExitIsALostConnection) {
  // Three ways to end without a valid exit: nothing more, a line cut short, and a line that is not
  // JSON. In the last case the exit behind the bad line no longer counts.
  for (std::string tail : {"", "{\"log\":\"half a li", "{\"log\":\"x\"}\nnot json\n{\"exit\":\"\"}\n"}) {
    Fixture f([&](UnixConn& c, LineReader& r) {
      ASSERT_TRUE(r.readLine());
      send(c, "{\"started\":true}\n" + tail);
    });
    auto remote = f.client.StartCore({}, json::object(), {}, {});
    ASSERT_TRUE(remote) << message(remote.error());
    auto end = (*remote)->Wait();
    ASSERT_FALSE(end) << tail;
    EXPECT_EQ(message(end.error()), "lost the connection to the Corvane service") << tail;
  }
}

TEST(ClientTest, RefusedStartsCarryTheServicesText) {
  struct Case {
    std::string reply;
    const char* want;
  };
  // Text from the service gets a prefix; the end of the connection does not. A start counts only
  // with started true and no error: started beside an error is a refusal, and a log beside started
  // false is an unexpected reply.
  const Case cases[] = {
      {"{\"error\":\"missing rule-set cn.srs\"}\n", "Corvane service: missing rule-set cn.srs"},
      {"{}\n", "Corvane service: unexpected reply"},
      {"{\"started\":false,\"log\":\"x\"}\n", "Corvane service: unexpected reply"},
      {"{\"started\":true,\"error\":\"bad config\"}\n", "Corvane service: bad config"},
      {"", "EOF"},
      {"{\"started\":tr", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Fixture f([&](UnixConn& conn, LineReader& r) {
      ASSERT_TRUE(r.readLine());
      if (!c.reply.empty()) send(conn, c.reply);
    });
    auto remote = f.client.StartCore({}, json::object(), {}, {});
    ASSERT_FALSE(remote) << c.reply;
    EXPECT_EQ(message(remote.error()), c.want);
  }
}

// A run that opens with these replies, reports the next line the client
// writes (or why none came), then sends its last replies.
ScriptedServer::Script run(std::string opening, std::promise<std::string>& next, std::string closing) {
  // The two texts are copied into the script, but next is held by reference and has to outlive the
  // server. It can be set once, so the script serves a single connection.
  return [opening, &next, closing](UnixConn& c, LineReader& r) {
    ASSERT_TRUE(r.readLine());
    send(c, opening);
    auto l = r.readLine();
    next.set_value(l ? *l : l.error().message());
    if (!closing.empty()) send(c, closing);
  };
}

TEST(ClientTest, InterruptWritesAStopRequestAndTheRunEndsWithTheServicesExit) {
  std::promise<std::string> stopLine;
  Fixture f(run("{\"started\":true}\n", stopLine, "{\"exit\":\"\"}\n"));
  auto remote = f.client.StartCore({}, json::object(), {}, {});
  ASSERT_TRUE(remote) << message(remote.error());
  EXPECT_TRUE((*remote)->Interrupt());
  EXPECT_EQ(stopLine.get_future().get(), R"({"op":"stop"})");
  EXPECT_TRUE((*remote)->Wait());
}

TEST(ClientTest, KillEndsTheConnectionTheServiceSeesIt) {
  std::promise<std::string> seen;
  Fixture f(run("{\"started\":true}\n{\"log\":\"running\"}\n", seen, ""));
  std::promise<void> running;
  auto remote = f.client.StartCore({}, json::object(), {}, [&](std::string_view) { running.set_value(); });
  ASSERT_TRUE(remote) << message(remote.error());
  running.get_future().wait();  // the reader now blocks in its read
  EXPECT_TRUE((*remote)->Kill());
  // Kill sends no stop request: the script's read finds the end of input, and as no exit reply was
  // seen, Wait reports a lost connection.
  EXPECT_EQ(seen.get_future().get(), "EOF");
  auto end = (*remote)->Wait();
  ASSERT_FALSE(end);
  EXPECT_EQ(message(end.error()), "lost the connection to the Corvane service");
}

TEST(ClientTest, ARemoteRunsAsTheBackendOfAProcess) {
  // The service's core answers nothing here; the process gives up waiting
  // for it and stops it through the pipe.
  std::promise<std::string> stopLine;
  Fixture f(run("{\"started\":true}\n{\"log\":\"core up\"}\n", stopLine, "{\"exit\":\"\"}\n"));
  auto api = std::make_shared<core::API>("127.0.0.1:1", "secret");
  std::stop_source canceled;
  canceled.request_stop();
  // The context is canceled from the start, so Attach gives up waiting for the API. StartCore gets
  // a fresh context below; with the canceled one the start itself would fail and no stop would be
  // written.
  auto p = core::Attach(core::Context(canceled.get_token()), api, core::Options{},
                        [&](core::LineFunc onLine) -> common::Result<std::shared_ptr<core::Backend>> {
                          auto r = f.client.StartCore({}, json::object(), {}, std::move(onLine));
                          if (!r) return std::unexpected(r.error());
                          return std::shared_ptr<core::Backend>(*r);
                        });
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(core::kNotReadyError)) << message(p.error());
  EXPECT_EQ(stopLine.get_future().get(), R"({"op":"stop"})");
}

}  // namespace
}  // namespace corvane::service

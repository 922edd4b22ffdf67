#include "service/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <set>

#include <sys/un.h>

#include "common/files.h"
#include "core/process.h"
#include "service/client.h"
#include "service/install.h"
#include "service/line_reader.h"
#include "service/linux/pipe_listener_linux.h"
#include "service/linux/service_testing.h"
#include "service/linux/unix_socket.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::service {
namespace {

using common::json;
using testing::FakeSessions;
using testing::LogWatch;

// A server on a Unix socket in a temporary folder, running the stand-in
// core, with a client that trusts this process as the service.
struct ServerFixture {
  // The tweak is applied before the server is created, as the options are moved into it. The
  // acceptor starts last, since it uses both the server and the listener.
  explicit ServerFixture(std::function<void(ServerOptions&)> tweak = {}) {
    std::filesystem::create_directories(dir);
    ServerOptions o{.version = "2.6.4",
                    .dir = dir,
                    .corePath = corvane::testing::kStandinCorePath,
                    .logSink = [this](std::string_view line) { logs.add(line); }};
    if (tweak) tweak(o);
    server = Server::create(std::move(o));
    auto l = UnixPipeListener::listen(pipe, server->userSids());
    if (!l) throw std::runtime_error(l.error().message());
    listener = std::move(*l);
    acceptor = std::jthread([this] { server->serve(*listener); });
  }
  ~ServerFixture() {
    // Closing the listener makes the pending accept fail, so serve returns and the join can
    // finish; without it the join would wait for good. The shutdown comes last, when no new
    // connection can arrive.
    listener->close();
    acceptor.join();
    server->shutdown();
  }

  // A raw connection to the server.
  std::unique_ptr<Conn> dial() {
    auto c = UnixTransport(pipe).dial({});
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  corvane::testing::TempDir tmp;
  std::filesystem::path dir = tmp.file("Corvane Service");
  std::filesystem::path pipe = tmp.file("pipe/CorvaneService");
  LogWatch logs;
  std::shared_ptr<Server> server;
  std::unique_ptr<UnixPipeListener> listener;
  std::jthread acceptor;
  Client client{std::make_shared<testing::FakeManager>(::getpid()), std::make_shared<UnixTransport>(pipe)};
};

// Writes lines and reads one reply per line.
std::vector<Reply> exchange(Conn& c, const std::vector<std::string>& lines) {
  LineReader reader(c, 8u << 20);
  std::vector<Reply> out;
  for (const auto& l : lines) {
    EXPECT_TRUE(c.write(l + "\n"));
    auto reply = reader.readLine();
    // The server may have closed the connection; the shorter result tells the caller, who has to
    // check its size.
    if (!reply) break;
    out.push_back(*decodeReply(*reply));
  }
  return out;
}

// True when the server ended the connection without writing anything more
// (a close with unread input may reach the client as a reset).
bool closedSilently(Conn& c) {
  char buf[64];
  // Waits for the server's next move. A count above zero would be an unexpected reply; both a read
  // error and 0 count as the end.
  auto n = c.read(buf);
  return !n || *n == 0;
}

// Names a cache file and a rule set outside the service's folder, so a test can see that the
// server puts its own paths in their place. The rule set's file name, blocked.srs, is the key
// under which its bytes have to be sent.
std::string runConfig(int port, bool withRuleSet = true) {
  json doc = {{"log", {{"level", "info"}}},
              {"inbounds",
               json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
              {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
              {"route", {{"final", "direct"}, {"rules", json::array()}}},
              {"experimental",
               {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", "s"}}},
                {"cache_file", {{"enabled", true}, {"path", "/etc/cache.db"}}}}}};
  if (withRuleSet) {
    doc["route"]["rule_set"] = json::array({{{"type", "local"},
                                             {"tag", "blocked"},
                                             {"format", "binary"},
                                             {"path", "/home/u/config/rule-set/blocked.srs"}}});
  }
  return *common::toJson(doc);
}

// Holds a control byte and a line feed, which could not cross the line-based protocol unencoded;
// the test that reads the stored file back compares it byte for byte.
const std::string kRuleSetBytes = std::string("SRS\x01\n") + R"({"version":3,"rules":[{"domain":["blocked.test"]}]})";

TEST(ServerTest, TwoHellosOnOneConnectionGetTwoStatuses) {
  ServerFixture f;
  auto c = f.dial();
  // The second request spells its key Op: the server matches it whatever the case.
  auto replies = exchange(*c, {R"({"op":"hello"})", R"({"Op":"hello"})"});
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->version, "2.6.4");
    EXPECT_EQ(r.status->protocol, 1);
    EXPECT_EQ(r.status->dir, common::pathToUtf8(f.dir));
    EXPECT_EQ(r.status->coreHash, FileHash(corvane::testing::kStandinCorePath));
    EXPECT_FALSE(r.status->running);
  }
}

TEST(ServerTest, RefusalsOfRequests) {
  ServerFixture f;
  {
    auto c = f.dial();
    // An unknown op is answered and the connection stays open, so the second line gets a reply
    // too. Here stop is unknown as well, since no run was started on this connection.
    auto r = exchange(*c, {R"({"op":"stop"})", R"({"op":"dance"})"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].error, "unknown op stop");
    EXPECT_EQ(r[1].error, "unknown op dance");
  }
  // Not a request, a wrong type, a key the core's folding would repeat,
  // nesting past 512 levels: "bad request", then the connection closes.
  const std::string deep = R"({"op":"hello","x":)" + std::string(512, '[') + std::string(512, ']') + "}";
  for (const std::string& line :
       {std::string("nonsense"), std::string(R"({"op":1})"), std::string(R"({"op":"hello","OP":"start"})"), deep}) {
    auto c = f.dial();
    auto r = exchange(*c, {line});
    ASSERT_EQ(r.size(), 1u) << line.substr(0, 40);
    EXPECT_EQ(r[0].error, "bad request");
    EXPECT_TRUE(closedSilently(*c));
  }
  // 512 levels in all are fine.
  auto c = f.dial();
  auto r = exchange(*c, {R"({"op":"hello","x":)" + std::string(511, '[') + std::string(511, ']') + "}"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].status);
}

TEST(ServerTest, ALastLineWithoutLineFeedIsARequest) {
  ServerFixture f;
  // A client that ends its side after a line without a line feed still
  // gets its reply, as a line scanner reads a last line.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = f.pipe.string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string hello = R"({"op":"hello"})";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  // Ends the server's input and leaves the other direction open, so the reply can still come; recv
  // then returns 0 when the server closes.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ASSERT_FALSE(got.empty());
  auto reply = decodeReply(std::string_view(got).substr(0, got.find('\n')));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->status);
}

TEST(ServerTest, ARequestLineOverTheCapEndsTheConnectionWithoutReply) {
  ServerFixture f;
  auto c = f.dial();
  // The parts around the filler are 21 bytes, so the line passes the cap by 21 before its line
  // feed.
  std::string line = R"({"op":"hello","x":")" + std::string(kMaxRequestLine, 'a') + "\"}\n";
  // The server stops reading once the cap is passed; the rest may not be
  // taken.
  (void)c->write(line);
  EXPECT_TRUE(closedSilently(*c));
}

TEST(ServerTest, AutostartPaths) {
  ServerFixture f;
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid);
  auto set = f.client.SetAutostart({}, "/opt/corvane/Corvane.EXE", true);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->has_value());
  EXPECT_EQ((*set)->autostart, "/opt/corvane/Corvane.EXE");
  EXPECT_EQ(loadState(f.dir).users.at(*sid).autostart, "/opt/corvane/Corvane.EXE");
  // Refused in turn: a wrong ending, a relative path, a network path, and .exe on a folder instead
  // of the file.
  for (const char* bad : {"/opt/Corvane.exe.lnk", "Corvane.exe", "//host/share/Corvane.exe", "/opt/x.exe/Corvane"}) {
    auto r = f.client.SetAutostart({}, bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("not a program: ") + bad);
  }
  // A refused path leaves the recorded one; clearing empties it.
  EXPECT_EQ(f.client.Hello({})->autostart, "/opt/corvane/Corvane.EXE");
  // With the flag off the path is not judged: /anything would be refused as a program.
  auto cleared = f.client.SetAutostart({}, "/anything", false);
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)->autostart, "");
  EXPECT_EQ(loadState(f.dir).users.at(*sid).autostart, "");
}

TEST(ServerTest, LogonProgramPathRules) {
  struct Case {
    const char* path;
    PathRules rules;
    bool ok;
  };
  // The rules are an argument, so the Windows cases run on Linux too. A Windows path needs a drive
  // letter followed by a separator: C:Corvane.exe depends on the drive's current folder, and
  // \Corvane\Corvane.exe on the current drive. The ending is compared without regard to case, and
  // a file named just .exe passes.
  const Case cases[] = {
      {"C:\\Corvane\\Corvane.exe", PathRules::Windows, true},
      {"d:/Corvane/Corvane.EXE", PathRules::Windows, true},
      {"C:\\Corvane\\Corvane.exe.lnk", PathRules::Windows, false},
      {"C:Corvane.exe", PathRules::Windows, false},
      {"\\Corvane\\Corvane.exe", PathRules::Windows, false},
      {"\\\\host\\share\\Corvane.exe", PathRules::Windows, false},
      {"//host/share/Corvane.exe", PathRules::Windows, false},
      {"\\\\?\\C:\\Corvane.exe", PathRules::Windows, false},
      {"\\\\?\\UNC\\host\\share\\Corvane.exe", PathRules::Windows, false},
      {"\\\\.\\C:\\Corvane.exe", PathRules::Windows, false},
      {"C:\\x.exe\\Corvane", PathRules::Windows, false},
      {"C:\\Corvane\\.exe", PathRules::Windows, true},
      {"/opt/Corvane.exe", PathRules::Posix, true},
      {"/opt/Corvane", PathRules::Posix, false},
      {"opt/Corvane.exe", PathRules::Posix, false},
      {"C:\\Corvane.exe", PathRules::Posix, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLogonProgram(c.path, c.rules), c.ok) << c.path;
}

TEST(ServerTest, StartRunsTheGatedConfigurationAndStopEndsIt) {
  ServerFixture f;
  auto port = core::FreePort();
  ASSERT_TRUE(port);
  LogWatch lines;
  auto remote = f.client.StartCore({}, json::parse(runConfig(*port)), {{"blocked.srs", kRuleSetBytes}}, lines.sink());
  ASSERT_TRUE(remote) << remote.error().message();
  // Every output line comes back, also those written before the start was
  // confirmed.
  lines.waitFor("sing-box started");
  EXPECT_EQ(lines.count("inbound/mixed[mixed-in]: tcp server started"), 1);
  // The rule set and the cache file live in the service's folder.
  EXPECT_EQ(*common::readFile(f.dir / "run" / "rule-set" / "blocked.srs"), kRuleSetBytes);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "run" / "cache.db"));
  EXPECT_TRUE(f.client.Hello({})->running);

  ASSERT_TRUE((*remote)->Interrupt());
  auto end = (*remote)->Wait();
  EXPECT_TRUE(end) << end.error().message();
  // Wait can return before the server has written this line, so the count below needs this wait
  // first.
  f.logs.waitFor("core exited");
  EXPECT_EQ(f.logs.count("core exited "), 1);
  EXPECT_FALSE(f.client.Hello({})->running);
}

TEST(ServerTest, StartRefusals) {
  ServerFixture f;
  auto port = core::FreePort();
  ASSERT_TRUE(port);
  // The gate's text word for word.
  json bad = json::parse(runConfig(*port));
  bad["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:1";
  auto r = f.client.StartCore({}, bad, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Corvane service: the clash API must listen on 127.0.0.1");

  r = f.client.StartCore({}, json::array(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Corvane service: bad config");

  // A rule set named but not sent stops the running core and starts none.
  auto first = f.client.StartCore({}, json::parse(runConfig(*port, false)), {}, {});
  ASSERT_TRUE(first) << first.error().message();
  // The configuration names blocked.srs while only other.srs is sent. The running core is stopped
  // although the new start is refused, so nothing is left running, and the file that was not asked
  // for is not written.
  r = f.client.StartCore({}, json::parse(runConfig(*port)), {{"other.srs", "x"}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Corvane service: missing rule-set blocked.srs");
  // Ended (how depends on whether it had come far enough to catch the
  // interrupt).
  (void)(*first)->Wait();
  EXPECT_FALSE(f.client.Hello({})->running);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "run" / "rule-set" / "other.srs"));
}

TEST(ServerTest, AStartEndsTheRunningCoreFirstAndTwoStartsMakeOneCore) {
  ServerFixture f;
  auto port1 = core::FreePort();
  auto port2 = core::FreePort();
  ASSERT_TRUE(port1 && port2);
  auto first = f.client.StartCore({}, json::parse(runConfig(*port1, false)), {}, {});
  ASSERT_TRUE(first) << first.error().message();

  // Two more at once: each stops the core before it, so one is left.
  std::vector<std::shared_ptr<Remote>> runs(2);
  {
    auto start = [&](int i, int port) {
      auto r = f.client.StartCore({}, json::parse(runConfig(port, false)), {}, {});
      if (r) runs[i] = *r;
    };
    std::jthread a([&] { start(0, *port2); });
    std::jthread b([&] { start(1, *port1); });
  }
  ASSERT_TRUE(runs[0] && runs[1]);
  // The first run got its exit reply; of the other two, one has ended too.
  (void)(*first)->Wait();
  // Two exits are certain to come: the first run's and that of whichever of the other two started
  // earlier. Three starts less two exits leave one core running.
  f.logs.waitFor("core exited ", 2);
  EXPECT_EQ(f.logs.count("core started"), 3);
  EXPECT_TRUE(f.client.Hello({})->running);
  // One of the two has already ended, and which one is not known, so both are killed; Kill has to
  // succeed on an ended run too.
  ASSERT_TRUE(runs[0]->Kill());
  ASSERT_TRUE(runs[1]->Kill());
  f.logs.waitFor("core exited ", 3);
  EXPECT_FALSE(f.client.Hello({})->running);
}

TEST(ServerTest, ClosingTheRunConnectionStopsTheCore) {
  ServerFixture f;
  auto port = core::FreePort();
  ASSERT_TRUE(port);
  auto run = f.client.StartCore({}, json::parse(runConfig(*port, false)), {}, {});
  ASSERT_TRUE(run) << run.error().message();
  // No stop request is sent; the server has to take the end of the connection as the order to
  // stop.
  ASSERT_TRUE((*run)->Kill());
  f.logs.waitFor("core exited ");
  EXPECT_FALSE(f.client.Hello({})->running);
}

TEST(ServerTest, AConnectionBeyondTheLimitWaitsForAFreeOne) {
  ServerFixture f([](ServerOptions& o) { o.maxConnections = 3; });
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(f.dial());
    // The answered hello proves that the connection holds a slot and is not itself waiting for
    // one.
    ASSERT_EQ(exchange(*held.back(), {R"({"op":"hello"})"}).size(), 1u);
  }
  auto extra = f.dial();
  ASSERT_TRUE(extra->write("{\"op\":\"hello\"}\n"));
  // Not served while all slots are taken: a short wait ends unanswered.
  extra->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  char buf[16];
  auto none = extra->read(buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kDeadlineExceededCode));
  // Frees a slot. The request written earlier is still waiting in the socket, so it is answered
  // without being sent again.
  held.pop_back();
  extra->setReadDeadline(common::SteadyTime::max());
  LineReader reader(*extra, 1 << 20);
  auto line = reader.readLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_TRUE(decodeReply(*line)->status);
}

TEST(ServerTest, TheDefaultLimitIsSixteen) { EXPECT_EQ(ServerOptions{}.maxConnections, 16u); }

TEST(ServerTest, OnlyAdmittedUsersAreServed) {
  const std::set<std::string> sids = {"S-1-22-1-1000"};
  // With 500 as the service's uid: root passes, 500 passes as the service itself, 1000 passes
  // through its SID, and 1001 matches nothing.
  EXPECT_TRUE(admitted(0, 500, sids));
  EXPECT_TRUE(admitted(500, 500, sids));
  EXPECT_TRUE(admitted(1000, 500, sids));
  EXPECT_FALSE(admitted(1001, 500, sids));

  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ServerFixture f;
  // A child connects as nobody: the connection is closed unread.
  const std::string path = f.pipe.string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change it. The
    // child leaves through _exit, so it runs neither the fixture's destructors nor the rest of the
    // tests, and its exit code tells which step failed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const char hello[] = "{\"op\":\"hello\"}\n";
    [[maybe_unused]] auto w = ::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerTest, SidsAndTheAccessList) {
  for (const char* ok : {"S-1-5-18", "S-1-5-21-1004336348-1177238915-682003330-512", "S-1-22-1-0", "S-1-0-0"}) {
    EXPECT_TRUE(isSidString(ok)) << ok;
  }
  // Among these, 4294967296 is one more than a 32-bit part can hold, S-1-5 has no part after the
  // authority, and the longest has 16 such parts where 15 are the limit.
  for (const char* bad :
       {"", "S-1-", "S-1-5", "s-1-5-18", "S-1-05-18", "S-1-5-18-", "S-1-5--18", "S-2-5-18", "S-1-5-4294967296",
        "S-1-5-18)(A;;GA;;;WD", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-+18"}) {
    EXPECT_FALSE(isSidString(bad)) << bad;
  }
  // A string that is no SID is left out whole; put into the text, it would add an access entry of
  // its own. The listed users get read and write, against full access for SY and BA.
  EXPECT_EQ(pipeSecurityDescriptor({"S-1-5-21-1-2-3-1001", "x)(A;;GA;;;WD)", "S-1-22-1-1000"}),
            "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)(A;;GRGW;;;S-1-22-1-1000)");
}

// ---- Log-on start ----------------------------------------------------------

struct LogonFixture {
  LogonFixture() {
    std::filesystem::create_directories(tmp.path());
    // Two users with a program and one without. The state is saved before the server is created,
    // which works from this folder.
    EXPECT_TRUE(save(State{.users = {{"S-1-5-21-1-1001", User{"C:\\A\\Corvane.exe"}},
                                     {"S-1-5-21-1-1002", User{"C:\\B\\Corvane.exe"}},
                                     {"S-1-5-21-1-1003", User{}}}},
                     tmp.path()));
    server = Server::create(ServerOptions{.version = "2.6.4",
                                          .dir = tmp.path(),
                                          .sessions = sessions,
                                          .clock = &clock,
                                          .logSink = [this](std::string_view l) { logs.add(l); }});
  }
  corvane::testing::TempDir tmp;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  corvane::testing::FakeClock clock;
  LogWatch logs;
  std::shared_ptr<Server> server;
};

TEST(ServerLogonTest, EachLogonIsStartedOnceInActiveSessions) {
  LogonFixture f;
  f.sessions->list = {{1, true, "S-1-5-21-1-1001", 11},
                      {2, false, "S-1-5-21-1-1002", 12},  // disconnected
                      {3, true, "", 0},                   // nobody logged on
                      {4, true, "S-1-5-21-1-1003", 14}};  // no program recorded
  f.server->launchAll();
  EXPECT_EQ(f.sessions->started, (std::vector<std::string>{"S-1-5-21-1-1001 C:\\A\\Corvane.exe --minimized"}));
  EXPECT_EQ(f.logs.count("started C:\\A\\Corvane.exe in session 1"), 1);
  // The next notice finds the log-on served; a second user's log-on is
  // served alone.
  f.sessions->list[1].active = true;
  f.server->launchAll();
  EXPECT_EQ(f.sessions->started, (std::vector<std::string>{"S-1-5-21-1-1001 C:\\A\\Corvane.exe --minimized",
                                                           "S-1-5-21-1-1002 C:\\B\\Corvane.exe --minimized"}));
  // A new log-on of the first user is served again.
  f.sessions->list[0].logon = 21;
  f.server->launchAll();
  EXPECT_EQ(f.sessions->started.size(), 3u);
}

TEST(ServerLogonTest, AFailedStartIsLoggedAndTriedAtTheNextNotice) {
  LogonFixture f;
  f.sessions->list = {{1, true, "S-1-5-21-1-1001", 11}};
  f.sessions->fail = true;
  f.server->launchAll();
  f.server->launchAll();
  EXPECT_EQ(f.logs.count("start C:\\A\\Corvane.exe: file not found"), 2);
  f.sessions->fail = false;
  f.server->launchAll();
  f.server->launchAll();
  // The fake records failed attempts too: two failures and one success make 3, and the fourth call
  // finds the log-on served.
  EXPECT_EQ(f.sessions->started.size(), 3u);
}

// Until the launch has looked for the shell the nth time and waits on the
// clock.
void waitForPause(LogonFixture& f, int n) {
  {
    std::unique_lock lock(f.sessions->mu);
    // The look is counted before the launch sets its timer, so both conditions are needed: a clock
    // advanced between the two would pass unnoticed, and the launch would wait for a second that
    // has already gone.
    f.sessions->cv.wait(lock, [&] { return f.sessions->looks >= n; });
  }
  while (f.clock.pendingTimers() != 1) std::this_thread::yield();
}

TEST(ServerLogonTest, WaitsForTheShellOneSecondAtATimeUpTo120Looks) {
  LogonFixture f;
  f.sessions->list = {{1, true, "S-1-5-21-1-1001", 11}};
  f.sessions->shellLate = 5;
  std::jthread launch([&] { f.server->launchAll(); });
  // Looks 1 to 5 find no shell, and each is followed by a pause of one second; the sixth finds it,
  // hence 6 looks below.
  for (int i = 1; i <= 5; ++i) {
    waitForPause(f, i);
    EXPECT_TRUE(f.sessions->started.empty());
    f.clock.advance(std::chrono::seconds(1));
  }
  launch.join();
  EXPECT_EQ(f.sessions->looks, 6);
  EXPECT_EQ(f.sessions->started.size(), 1u);

  // A shell that never comes: started after the 120th look all the same.
  f.sessions->list[0].logon = 12;
  f.sessions->looks = 0;
  f.sessions->shellLate = 1000;
  std::jthread late([&] { f.server->launchAll(); });
  // Even the 120th look is followed by a pause, so 120 advances are needed before the start; a
  // 121st look does not happen.
  for (int i = 1; i <= 120; ++i) {
    waitForPause(f, i);
    f.clock.advance(std::chrono::seconds(1));
  }
  late.join();
  EXPECT_EQ(f.sessions->looks, 120);
  EXPECT_EQ(f.sessions->started.size(), 2u);
}

}  // namespace
}  // namespace corvane::service

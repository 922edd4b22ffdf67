/*
 * Runs Execute against a service manager, sessions and an uptime that the test controls. The test
 * queues controls in FakeHost, waits for the states Execute reports and for lines in the log, and
 * talks to the running server through a Client on a socket in a temporary folder. Once Running is
 * reported, Execute stays until a Stop or Shutdown control arrives, so a test has to queue one
 * before the service thread is joined.
 */
#include "service/execute.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "common/files.h"
#include "service/client.h"
#include "service/install.h"
#include "service/linux/pipe_listener_linux.h"
#include "service/linux/service_testing.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

using testing::FakeSessions;
using testing::LogWatch;

// A service manager the test drives: it records the reports and hands out
// the controls the test queues.
class FakeHost final : public ServiceHost {
 public:
  common::Status report(ServiceState state) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(state);
    }
    cv_.notify_all();
    return {};
  }
  common::Result<ServiceControl> next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !controls_.empty(); });
    auto c = controls_.front();
    controls_.pop_front();
    return c;
  }
  void send(ServiceControl c) {
    {
      std::lock_guard lock(mu_);
      controls_.push_back(c);
    }
    // Reports and controls share one condition variable, so waiters of both kinds are woken;
    // waking a single one could pick the wrong thread.
    cv_.notify_all();
  }
  // Looks through the whole history, so a state that has already been left still counts.
  void waitReported(ServiceState s) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(reports_.begin(), reports_.end(), s) != reports_.end(); });
  }
  std::vector<ServiceState> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceState> reports_;
  std::deque<ServiceControl> controls_;
};

struct ExecuteFixture {
  explicit ExecuteFixture(common::Duration uptime) {
    std::filesystem::create_directories(dir);
    // Saved before Execute starts, because the server takes the program to launch from this
    // folder. The user is the one running the test, so the client's own requests are matched to
    // this record.
    EXPECT_TRUE(save(State{.users = {{*CurrentUserSID(), User{"/opt/Corvane/Corvane.exe"}}}}, dir));
    sessions->list = {{1, true, *CurrentUserSID(), 7}};
    opts.server = ServerOptions{
        .version = "2.6.4", .dir = dir, .sessions = sessions, .logSink = [this](std::string_view l) { logs.add(l); }};
    opts.listen = [this](const std::vector<std::string>& sids) -> common::Result<std::unique_ptr<Listener>> {
      auto l = UnixPipeListener::listen(pipe, sids);
      if (!l) return std::unexpected(l.error());
      return std::unique_ptr<Listener>(std::move(*l));
    };
    opts.uptime = [uptime] { return uptime; };
  }

  corvane::testing::TempDir tmp;
  std::filesystem::path dir = tmp.file("Corvane Service");
  std::filesystem::path pipe = tmp.file("pipe/CorvaneService");
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  LogWatch logs;
  FakeHost host;
  ExecuteOptions opts;
  Client client{std::make_shared<testing::FakeManager>(::getpid()), std::make_shared<UnixTransport>(pipe)};
};

TEST(ExecuteTest, StartSoonAfterBootServesTheSessionsThenAnswersUntilStopped) {
  // Thirty seconds of uptime make Execute serve the sessions at once; the 20 minutes of the next
  // test do not.
  ExecuteFixture f(std::chrono::seconds(30));
  int code = -1;
  std::jthread service([&] { code = Execute(f.host, f.opts); });
  f.host.waitReported(ServiceState::Running);
  f.logs.waitFor("started /opt/Corvane/Corvane.exe in session 1");
  EXPECT_EQ(f.logs.count("service 2.6.4 started"), 1);
  auto st = f.client.Hello({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->autostart, "/opt/Corvane/Corvane.exe");

  // The log-on notice that follows finds the log-on served; a new log-on
  // is served.
  f.host.send(ServiceControl{ServiceControl::Kind::SessionChange, kSessionLogon, 1});
  f.sessions->list[0].logon = 8;
  f.host.send(ServiceControl{ServiceControl::Kind::SessionChange, 2, 1});  // not a log-on: ignored
  f.host.send(ServiceControl{ServiceControl::Kind::SessionChange, kSessionLogon, 1});
  f.logs.waitFor("started /opt/Corvane/Corvane.exe in session 1", 2);
  f.host.send(ServiceControl{ServiceControl::Kind::Stop});
  service.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.host.reports(),
            (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending}));
  std::lock_guard lock(f.sessions->mu);
  // The first notice may be handled before or after the change to log-on 8. Either way one launch
  // belongs to log-on 7 and one to log-on 8; the wait above has seen both, and this bound rules
  // out a third.
  EXPECT_LE(f.sessions->started.size(), 2u);
  EXPECT_FALSE(f.client.Hello({}));
}

TEST(ExecuteTest, StartLongAfterBootWaitsForALogonNotice) {
  ExecuteFixture f(std::chrono::minutes(20));
  std::jthread service([&] { Execute(f.host, f.opts); });
  f.host.waitReported(ServiceState::Running);
  ASSERT_TRUE(f.client.Hello({}));
  {
    std::lock_guard lock(f.sessions->mu);
    EXPECT_TRUE(f.sessions->started.empty());
  }
  f.host.send(ServiceControl{ServiceControl::Kind::SessionChange, kSessionLogon, 1});
  f.logs.waitFor("started /opt/Corvane/Corvane.exe in session 1");
  f.host.send(ServiceControl{ServiceControl::Kind::Shutdown});
}

TEST(ExecuteTest, APipeThatCannotBeOpenedEndsTheServiceWithCodeOne) {
  ExecuteFixture f(std::chrono::minutes(20));
  f.opts.listen = [](const std::vector<std::string>&) -> common::Result<std::unique_ptr<Listener>> {
    return common::fail("pipe taken");
  };
  // Called on the test's own thread: with no pipe, Execute returns without waiting for a control,
  // and none is queued here.
  EXPECT_EQ(Execute(f.host, f.opts), 1);
  EXPECT_EQ(f.logs.count("listen: pipe taken"), 1);
  EXPECT_NE(common::readFile(f.dir / "service.log")->find(" listen: pipe taken\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::service

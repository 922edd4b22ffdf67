#pragma once
// Test helpers of the service module: a service manager whose answers the
// test sets, and a scripted pipe server on a Unix socket in this process
// (so its process id is the test's own).

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/client.h"
#include "service/line_reader.h"
#include "service/linux/unix_socket.h"
#include "service/service_manager.h"
#include "service/sessions.h"
#include "testing/temp_dir.h"

namespace corvane::service::testing {

// The service's log lines as they come; tests wait for the ones they need.
class LogWatch {
 public:
  // Also a sink for a core's output lines.
  core::LineFunc sink() {
    return [this](std::string_view l) { add(l); };
  }
  void add(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  // Waits until lines holding text have been logged count times in all.
  void waitFor(std::string_view line, int count = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return countLocked(line) >= count; });
  }
  int count(std::string_view line) {
    std::lock_guard lock(mu_);
    return countLocked(line);
  }

 private:
  int countLocked(std::string_view line) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(line) != std::string::npos; }));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class FakeSessions final : public SessionProvider {
 public:
  struct Session {
    std::uint32_t id;
    bool active;
    std::string sid;  // empty: nobody logged on
    std::uint64_t logon;
  };
  class Token final : public UserToken {
   public:
    Token(std::string sid, std::uint64_t logon) : sid_(std::move(sid)), logon_(logon) {}
    common::Result<std::string> sid() const override { return sid_; }
    std::uint64_t logonID() const override { return logon_; }

   private:
    std::string sid_;
    std::uint64_t logon_;
  };

  common::Result<std::vector<SessionInfo>> sessions() override {
    std::lock_guard lock(mu);
    std::vector<SessionInfo> out;
    for (const auto& s : list) out.push_back({s.id, s.active});
    return out;
  }
  common::Result<std::unique_ptr<UserToken>> userToken(std::uint32_t id) override {
    std::lock_guard lock(mu);
    for (const auto& s : list) {
      if (s.id == id && !s.sid.empty()) return std::unique_ptr<UserToken>(new Token(s.sid, s.logon));
    }
    return common::fail("no user");
  }
  bool explorerIn(std::uint32_t) override {
    std::lock_guard lock(mu);
    ++looks;
    cv.notify_all();
    return looks > shellLate;
  }
  common::Status startAs(const UserToken& token, const std::filesystem::path& program, std::string_view args) override {
    std::lock_guard lock(mu);
    started.push_back(*token.sid() + " " + program.string() + " " + std::string(args));
    if (fail) return common::fail("file not found");
    return {};
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Session> list;
  std::vector<std::string> started;
  int looks = 0;
  int shellLate = 0;  // the first looks that find no shell
  bool fail = false;
};

// Answers query() with whatever the test set; admin() is not used here.
class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(int pid) { q.installed = q.queried = true, q.state = ServiceState::Running, q.pid = pid; }
  ServiceQuery query() override {
    ++queries;
    return q;
  }
  common::Result<std::unique_ptr<ServiceAdmin>> admin() override { return common::fail("no admin here"); }
  ServiceQuery q;
  int queries = 0;
};

// A pipe server whose every connection runs the script, one after another.
class ScriptedServer {
 public:
  using Script = std::function<void(UnixConn& conn, LineReader& reader)>;

  explicit ScriptedServer(Script script) : path_(dir_.file("pipe")) {
    auto l = UnixListener::listen(path_);
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    thread_ = std::jthread([this, script = std::move(script)] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn) return;
        LineReader reader(**conn, 64u << 20);
        script(**conn, reader);
      }
    });
  }
  ~ScriptedServer() {
    listener_->close();
    thread_.join();
  }
  std::shared_ptr<Transport> transport() const { return std::make_shared<UnixTransport>(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  corvane::testing::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<UnixListener> listener_;
  std::jthread thread_;
};

}  // namespace corvane::service::testing

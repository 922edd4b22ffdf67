#pragma once
// Test helpers of the service module: a service manager whose answers the
// test sets, and a scripted pipe server on a Unix socket in this process
// (so its process id is the test's own).

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/client.h"
#include "service/line_reader.h"
#include "service/linux/unix_socket.h"
#include "service/service_manager.h"
#include "testing/temp_dir.h"

namespace corvane::service::testing {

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

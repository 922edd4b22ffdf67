// A service program for the tests of the Linux service-manager stand-in. It
// runs as the stand-in starts it, answers hello on the service's pipe with
// the status of its folder, and appends every session change to
// "events.log" in its folder before taking the next control.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/files.h"
#include "service/install.h"
#include "service/line_reader.h"
#include "service/linux/standin_manager.h"
#include "service/linux/unix_socket.h"
#include "service/protocol.h"
#include "service/state.h"

using namespace corvane;
using namespace corvane::service;

namespace {

// Answers requests on one connection in turn until a read or write fails. A request that does not
// decode still gets its error reply, then the connection ends; an unknown op leaves it open for
// the next request.
void serve(UnixConn& conn, const Status& base, const State& st) {
  LineReader reader(conn, 1 << 20);
  for (;;) {
    auto line = reader.readLine();
    if (!line) return;
    auto req = decodeRequest(*line);
    Reply reply;
    if (!req) {
      reply.error = "bad request";
    } else if (req->op == kOpHello) {
      // Works on a copy, because base is shared by all connections and the autostart filled in
      // below belongs to this peer's user alone.
      Status status = base;
      auto sid = conn.peerSid();
      if (sid) {
        if (auto it = st.users.find(*sid); it != st.users.end()) status.autostart = it->second.autostart;
      }
      reply.status = status;
    } else {
      reply.error = "unknown op " + req->op;
    }
    auto text = encodeLine(reply);
    if (!text || !conn.write(*text)) return;
    if (!req) return;
  }
}

}  // namespace

int main() {
  auto svc = StandinService::attach();
  if (!svc) {
    std::fprintf(stderr, "test service: %s\n", svc.error().message().c_str());
    return 2;
  }
  std::error_code ec;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  Status base{.version = "test",
              .protocol = kProtocol,
              .dir = common::pathToUtf8(folder),
              .coreHash = FileHash(folder / kCoreProgram)};
  // Read once and shared by reference with the handler threads, which only read it; a later change
  // to the file shows after a restart.
  const State st = loadState(folder);
  // Listens before Running is reported below, so a client that waits for that state finds the pipe
  // there.
  auto listener = UnixListener::listen(standinPipePath((*svc)->root(), (*svc)->name()));
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::jthread acceptor([&] {
    // Leaving the accept loop destroys this vector, which joins each handler; the acceptor
    // therefore ends only after every connection has, while base and st still exist.
    std::vector<std::jthread> handlers;
    for (;;) {
      auto conn = (*listener)->accept();
      if (!conn) return;
      handlers.emplace_back([c = std::shared_ptr<UnixConn>(std::move(*conn)), &base, &st] { serve(*c, base, st); });
    }
  });
  if (!(*svc)->report(ServiceState::Running)) return 1;
  for (;;) {
    auto control = (*svc)->next();
    if (!control) break;
    if (control->kind == ServiceControl::Kind::SessionChange) {
      // A log-on in session 3 gives "sessionchange 5 3".
      std::string line =
          "sessionchange " + std::to_string(control->eventType) + " " + std::to_string(control->sessionId) + "\n";
      std::FILE* f = std::fopen((folder / "events.log").c_str(), "a");
      if (f) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
      }
      continue;
    }
    [[maybe_unused]] auto s = (*svc)->report(ServiceState::StopPending);
    break;
  }
  (*listener)->close();
  // The listener has to be closed first: only a failed accept ends the acceptor's loop, so joining
  // before that would wait forever.
  acceptor.join();
  return 0;
}

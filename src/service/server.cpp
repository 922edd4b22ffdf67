#include "service/server.h"

#include <deque>

#include "common/files.h"
#include "common/text.h"
#include "service/gate.h"
#include "service/install.h"
#include "service/line_reader.h"
#include "service/strict_json.h"

namespace corvane::service {

namespace {

constexpr std::string_view kBadRequest = "bad request";
constexpr std::string_view kUnknownOp = "unknown op ";
constexpr std::string_view kNotAProgram = "not a program: ";
constexpr std::string_view kBadConfig = "bad config";
constexpr std::string_view kMissingRuleSet = "missing rule-set ";

// A request line read strictly: keys that repeat under the core's folding,
// nesting past the limit or invalid UTF-8 make it no request.
common::Result<Request> parseRequest(std::string_view line) {
  auto tree = readStrictJson(line, kMaxJsonDepth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!tree->is_object()) return common::fail("not an object");
  Request r;
  if (auto s = readValue(*tree, r); !s) return std::unexpected(std::move(s.error()));
  return r;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool isLogonProgram(std::string_view path, PathRules rules) {
  if (rules == PathRules::Windows) {
    // Only a drive path: "\\host\share", "\\?\" and "\\.\" forms would let
    // the service start a program from elsewhere.
    const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && isSep(path[2]);
    if (!drive) return false;
  } else if (path.empty() || path[0] != '/' || path.starts_with("//")) {
    return false;
  }
  const auto sep = path.find_last_of(rules == PathRules::Windows ? "/\\" : "/");
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  const std::string_view ext = path.substr(dot);
  return ext.size() == 4 && common::toLower(ext) == ".exe";
}

// One accepted connection. Replies are written under wmu, by the handler
// and by the core's output reader during a run.
struct Server::Client {
  std::unique_ptr<Conn> conn;
  std::mutex wmu;
};

// One core run.
struct Server::Run {
  std::shared_ptr<core::Backend> b;
  core::DoneSignal done;     // the core has ended
  std::once_flag stopOnce;   // the stop sequence runs once
  core::DoneSignal stopped;  // the stop sequence has finished
};

// Output lines of the core become log replies, but not before the started
// reply: lines that come earlier are held and written right after it.
struct Server::LogRelay {
  LogRelay(Server& s, std::shared_ptr<Client> c) : server(s), client(std::move(c)) {}
  Server& server;
  std::shared_ptr<Client> client;
  std::mutex mu;
  bool released = false;
  bool closed = false;
  std::deque<std::string> held;

  void line(std::string_view text) {
    std::lock_guard lock(mu);
    if (closed) return;
    if (!released) {
      held.emplace_back(text);
      return;
    }
    server.reply(*client, Reply{.log = std::string(text)});
  }
  void started() {
    std::lock_guard lock(mu);
    server.reply(*client, Reply{.started = true});
    for (auto& text : held) server.reply(*client, Reply{.log = std::move(text)});
    held.clear();
    released = true;
  }
  // No log reply after this: the exit reply is the run's last.
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }
};

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : common::systemClock()),
      workDir_(opts_.dir / common::pathFromUtf8(kRunDir)),
      ruleSetDir_(workDir_ / common::pathFromUtf8(kRuleSetDir)),
      log_(opts_.dir / common::pathFromUtf8(kLogFile), clock_) {
  if (opts_.corePath.empty()) opts_.corePath = opts_.dir / common::pathFromUtf8(kCoreProgram);
  if (!opts_.startCore) opts_.startCore = core::StartChild;
  if (opts_.maxConnections == 0) opts_.maxConnections = 1;
}

std::shared_ptr<Server> Server::create(ServerOptions opts) {
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  s->st_ = loadState(s->opts_.dir);
  s->coreHash_ = FileHash(s->opts_.corePath);
  return s;
}

Server::~Server() { shutdown(); }

std::vector<std::string> Server::userSids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [sid, user] : st_.users) out.push_back(sid);
  return out;
}

void Server::log(std::string_view text) {
  log_.line(text);
  if (opts_.logSink) opts_.logSink(text);
}

// ---- Threads ---------------------------------------------------------------

void Server::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->isSet()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (closing_) return;
  auto done = std::make_shared<core::DoneSignal>();
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                          // Nothing leaves a task of the service as an exception.
                          try {
                            fn(stop);
                          } catch (...) {
                          }
                          done->set();
                        }),
                        done});
}

void Server::serve(Listener& listener) {
  for (;;) {
    {
      // A free slot first: a client beyond the limit waits in the pipe's
      // queue until a connection ends.
      std::unique_lock lock(tasksMu_);
      tasksCv_.wait(lock, [&] { return closing_ || clients_.size() < opts_.maxConnections; });
      if (closing_) return;
    }
    auto conn = listener.accept();
    if (!conn) {
      if (conn.error().is(kListenerClosedCode)) return;
      log("accept: " + conn.error().message());
      if (!pause(kAcceptPause, {})) return;
      continue;
    }
    auto client = std::make_shared<Client>();
    client->conn = std::move(*conn);
    {
      std::lock_guard lock(tasksMu_);
      if (closing_) return;
      clients_.push_back(client);
    }
    // Tasks are joined by shutdown, which the owner calls before the
    // server goes: they may use this.
    spawn([this, client](std::stop_token) {
      handle(client);
      client->conn->shutdown();
      {
        std::lock_guard lock(tasksMu_);
        clients_.remove(client);
      }
      tasksCv_.notify_all();
    });
  }
}

void Server::shutdown() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    closing_ = true;
    for (auto& c : clients_) c->conn->shutdown();
    for (auto& t : tasks_) t.thread.request_stop();
  }
  stopping_.set();
  tasksCv_.notify_all();
  stopCore();
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

bool Server::pause(common::Duration d, std::stop_token stop) {
  std::stop_source expired;
  auto timer = clock_.afterFunc(d, [expired]() mutable { expired.request_stop(); });
  std::stop_callback onStop(stop, [expired]() mutable { expired.request_stop(); });
  return !stopping_.wait(expired.get_token()) && !stop.stop_requested();
}

// ---- Connections -----------------------------------------------------------

bool Server::reply(Client& client, const Reply& r) {
  auto line = encodeLine(r);
  if (!line) return false;
  std::lock_guard lock(client.wmu);
  client.conn->setWriteDeadline(std::chrono::steady_clock::now() + kReplyWriteTimeout);
  if (client.conn->write(*line)) return true;
  // A connection that could not take a reply is dead: ending it also ends
  // its run.
  client.conn->shutdown();
  return false;
}

Status Server::statusFor(const std::string& sid) {
  std::lock_guard lock(mu_);
  Status s{.version = opts_.version,
           .protocol = kProtocol,
           .dir = common::pathToUtf8(opts_.dir),
           .coreHash = coreHash_,
           .running = running_ != nullptr};
  if (auto it = st_.users.find(sid); it != st_.users.end()) s.autostart = it->second.autostart;
  return s;
}

common::Status Server::setAutostart(const std::string& sid, const Request& req) {
  std::lock_guard lock(mu_);
  User& user = st_.users[sid];
  if (req.enabled && !isLogonProgram(req.path)) return common::fail(std::string(kNotAProgram) + req.path);
  user.autostart = req.enabled ? req.path : std::string();
  return save(st_, opts_.dir);
}

void Server::handle(const std::shared_ptr<Client>& client) {
  Conn& conn = *client->conn;
  LineReader reader(conn, kMaxRequestLine, LineReader::Tail::AsLine);
  std::string sid;
  for (;;) {
    auto line = reader.readLine();
    // The end of the stream, a read failure, or a line past the limit
    // (ended without a reply: the framing is lost).
    if (!line) return;
    if (sid.empty()) {
      // Asked after the first read: a pipe client can be identified only
      // once it has written.
      auto who = conn.peerSid();
      if (!who) {
        log("client: " + who.error().message());
        return;
      }
      sid = std::move(*who);
    }
    auto req = parseRequest(*line);
    if (!req) {
      reply(*client, Reply{.error = std::string(kBadRequest)});
      return;
    }
    bool alive;
    if (req->op == kOpHello) {
      alive = reply(*client, Reply{.status = statusFor(sid)});
    } else if (req->op == kOpAutostart) {
      auto s = setAutostart(sid, *req);
      alive = s ? reply(*client, Reply{.status = statusFor(sid)}) : reply(*client, Reply{.error = s.error().message()});
    } else if (req->op == kOpStart) {
      runCore(client, reader, std::move(*req));
      return;
    } else {
      alive = reply(*client, Reply{.error = std::string(kUnknownOp) + req->op});
    }
    if (!alive) return;
  }
}

// ---- Core runs -------------------------------------------------------------

void Server::runCore(const std::shared_ptr<Client>& client, LineReader& reader, Request req) {
  if (!req.config.value || !req.config.value->is_object()) {
    reply(*client, Reply{.error = std::string(kBadConfig)});
    return;
  }
  auto approved = approve(std::move(*req.config.value), workDir_, ruleSetDir_);
  req.config.value.reset();
  if (!approved) {
    reply(*client, Reply{.error = approved.error().message()});
    return;
  }

  auto relay = std::make_shared<LogRelay>(*this, client);
  auto run = std::make_shared<Run>();
  {
    std::lock_guard start(startMu_);
    stopCore();
    std::error_code ec;
    std::filesystem::create_directories(ruleSetDir_, ec);
    if (ec) {
      reply(*client, Reply{.error = "mkdir " + common::pathToUtf8(ruleSetDir_) + ": " + ec.message()});
      return;
    }
    for (const auto& name : approved->ruleSets) {
      auto it = req.ruleSets.find(name);
      if (it == req.ruleSets.end()) {
        reply(*client, Reply{.error = std::string(kMissingRuleSet) + name});
        return;
      }
      if (auto s = common::writeFileAtomic(ruleSetDir_ / common::pathFromUtf8(name), it->second.data, 0644); !s) {
        reply(*client, Reply{.error = s.error().message()});
        return;
      }
    }
    req.ruleSets.clear();
    auto b = opts_.startCore(opts_.corePath, workDir_, std::move(approved->text),
                             [relay](std::string_view line) { relay->line(line); });
    if (!b) {
      reply(*client, Reply{.error = b.error().message()});
      return;
    }
    run->b = std::move(*b);
    {
      std::lock_guard lock(mu_);
      running_ = run;
    }
    log("core started");
    relay->started();
  }

  // A stop request, the end of the connection or a read failure stops this
  // run; other lines are ignored.
  std::jthread stopReader([this, run, &reader] {
    for (;;) {
      auto line = reader.readLine();
      if (!line) break;
      auto r = parseRequest(*line);
      if (r && r->op == kOpStop) break;
    }
    stopRun(*run);
  });

  auto result = run->b->Wait();
  const std::string exitText = result ? std::string() : result.error().message();
  run->done.set();
  {
    std::lock_guard lock(mu_);
    if (running_ == run) running_.reset();
  }
  log("core exited " + exitText);
  relay->close();
  reply(*client, Reply{.exit = exitText});
  client->conn->shutdown();
}

void Server::stopCore() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = running_;
  }
  if (run) stopRun(*run);
}

void Server::stopRun(Run& run) {
  // The first caller stops the core; any other waits until that stop has
  // finished, so a start that stopped the previous core never runs beside
  // it.
  std::call_once(run.stopOnce, [&] {
    core::StopBackend(*run.b, run.done, clock_);
    run.stopped.set();
  });
  run.stopped.wait();
}

// ---- Log-on start ----------------------------------------------------------

void Server::startLaunchAll() {
  spawn([this](std::stop_token stop) { launchAll(stop); });
}

void Server::launchAll(std::stop_token stop) {
  if (!opts_.sessions) return;
  auto list = opts_.sessions->sessions();
  if (!list) return;
  for (const auto& s : *list) {
    if (stop.stop_requested()) return;
    if (s.active) launch(s.id, stop);
  }
}

void Server::launch(std::uint32_t session, std::stop_token stop) {
  SessionProvider& sessions = *opts_.sessions;
  auto token = sessions.userToken(session);
  if (!token) return;
  auto sid = (*token)->sid();
  if (!sid) return;
  std::string path;
  const std::uint64_t logon = (*token)->logonID();
  {
    // Checked and marked in one hold: one log-on is started once.
    std::lock_guard lock(mu_);
    if (auto it = st_.users.find(*sid); it != st_.users.end()) path = it->second.autostart;
    if (path.empty() || launched_.contains(logon)) return;
    launched_.insert(logon);
  }
  bool stopped = false;
  for (int look = 0; look < kShellLooks && !sessions.explorerIn(session); ++look) {
    if (!pause(kShellPause, stop)) {
      stopped = true;
      break;
    }
  }
  auto started = stopped ? common::fail("the service is stopping")
                         : sessions.startAs(**token, common::pathFromUtf8(path), kLogonArgs);
  if (!started) {
    log("start " + path + ": " + started.error().message());
    std::lock_guard lock(mu_);
    launched_.erase(logon);
    return;
  }
  log("started " + path + " in session " + std::to_string(session));
}

}  // namespace corvane::service

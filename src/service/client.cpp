/*
 * Sends requests to the service over a pipe and turns its replies into results or errors. Both
 * kinds of call encode the request first and then use dial, which compares the peer with the
 * running service's process before a byte is sent. exchange reads one reply and drops the
 * connection, while StartCore hands connection and reader to a Remote once the service reports a
 * start. From then on the Remote's thread is the sole reader, and it publishes the exit error
 * through the done signal that Wait blocks on.
 */
#include "service/client.h"

#include <stop_token>

#include "service/line_reader.h"

namespace corvane::service {
namespace {

constexpr std::string_view kNotRunningText = "the Corvane service is not running";
constexpr std::string_view kOtherUserText = "the Corvane service was installed by another user";
constexpr std::string_view kNotOursText = "the pipe does not belong to the Corvane service";
constexpr std::string_view kNoStatusText = "no status";
constexpr std::string_view kLostText = "lost the connection to the Corvane service";
constexpr std::string_view kRefusedPrefix = "Corvane service: ";
// Shown after the prefix when the service refused a start without saying
// why (or answered something that is neither a start nor a refusal).
constexpr std::string_view kUnexpectedReply = "unexpected reply";

// A failed read or write of an exchange whose context ended reports the
// context's end: the connection was shut down because of it.
common::Error ioError(const core::Context& ctx, common::Error err) {
  // An error in e means the context has ended. This is asked only after a failed read or write, so
  // a reply that arrived before the cancellation is still used.
  if (auto e = ctx.err(); !e) return std::move(e.error());
  return err;
}

}  // namespace

common::Error ErrNotRunning() { return common::Error(std::string(kNotRunningText), std::string(kErrNotRunning)); }

common::Error ErrOtherUser() { return common::Error(std::string(kOtherUserText), std::string(kErrOtherUser)); }

// ---- Remote ----------------------------------------------------------------

Remote::Remote(std::unique_ptr<Conn> c, std::unique_ptr<LineReader> reader, core::LineFunc onLine)
    : c_(std::move(c)), reader_(std::move(reader)), done_(std::make_shared<core::DoneSignal>()) {
  // Without a receiver the output is still read and dropped, because the exit reply comes behind
  // it on the same stream.
  if (!onLine) onLine = [](std::string_view) {};
  readerTask_ = std::jthread([this, onLine = std::move(onLine)] {
    for (;;) {
      auto line = reader_->readLine();
      // Read and decode failures are folded into one result, so both end the run as a lost
      // connection with the cause attached.
      auto reply = line ? decodeReply(*line) : common::Result<Reply>(std::unexpected(line.error()));
      // The service closed the pipe or stopped, Kill ended the connection,
      // or the stream can no longer be read as replies.
      if (!reply) {
        exitErr_ = common::Error(std::string(kLostText), std::move(reply.error()));
        break;
      }
      // An exit reply with an empty text is a normal end and leaves exitErr_ unset; any other text
      // becomes the exit error.
      if (reply->exit) {
        if (!reply->exit->empty()) exitErr_ = common::Error(std::move(*reply->exit));
        break;
      }
      if (!reply->log.empty()) onLine(reply->log);
    }
    // Must stay the last step: Wait reads exitErr_ without a lock and relies on it being final
    // once the signal is set.
    done_->set();
  });
}

// The shutdown wakes a blocked read; without it the join would last as long as the core runs. The
// last reference must not be dropped inside onLine, or the reader thread would try to join itself.
Remote::~Remote() {
  c_->shutdown();
  readerTask_.join();
}

common::Status Remote::Interrupt() {
  static const std::string stopLine = *encodeLine(Request{.op = std::string(kOpStop)});
  // The lock keeps a deadline and its write together when several threads interrupt. The call
  // returns once the line is written; the core's end arrives later through the reader.
  std::lock_guard lock(wmu_);
  c_->setWriteDeadline(std::chrono::steady_clock::now() + kStopWriteTimeout);
  return c_->write(stopLine);
}

common::Status Remote::Kill() {
  // Takes no lock, so it can also break off an Interrupt that is stuck in its write.
  c_->shutdown();
  return {};
}

common::Status Remote::Wait() {
  done_->wait();
  c_->shutdown();
  // The error is copied, not moved, so a repeated Wait returns the same result.
  if (exitErr_) return std::unexpected(*exitErr_);
  return {};
}

// ---- Client ----------------------------------------------------------------

Client::Client(std::shared_ptr<ServiceManager> manager, std::shared_ptr<Transport> transport)
    : manager_(std::move(manager)), transport_(std::move(transport)) {}

Installed Client::QueryInstalled() const {
  ServiceQuery q = manager_->query();
  return Installed{q.installed, q.queried && q.state == ServiceState::Running};
}

common::Result<std::unique_ptr<Conn>> Client::dial(const core::Context& ctx) const {
  ServiceQuery q = manager_->query();
  // A missing process id counts as not running, since there would be nothing to compare the pipe's
  // peer with. A service that restarts after this query has another id and is refused below.
  if (!q.queried || q.state != ServiceState::Running || q.pid <= 0) return std::unexpected(ErrNotRunning());
  auto conn = transport_->dial(ctx.withTimeout(kDialTimeout));
  if (!conn) {
    if (conn.error().is(kAccessDeniedCode)) {
      return std::unexpected(common::Error(std::string(kOtherUserText), conn.error(), std::string(kErrOtherUser)));
    }
    return std::unexpected(std::move(conn.error()));
  }
  // Anyone may create a pipe of that name first; only the service's own
  // process is trusted with a configuration.
  if ((*conn)->peerPid() != q.pid) return common::fail(std::string(kNotOursText));
  return conn;
}

common::Result<Reply> Client::exchange(const core::Context& ctx, const Request& req) const {
  auto line = encodeLine(req);
  if (!line) return std::unexpected(std::move(line.error()));
  auto conn = dial(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Conn& c = **conn;
  // One deadline covers both directions: if the write takes 4 s, 6 s remain for the reply.
  const auto deadline = ctx.withTimeout(kExchangeTimeout).deadline;
  c.setWriteDeadline(deadline);
  c.setReadDeadline(deadline);
  // Declared after conn, so it is destroyed first and c is still alive if the callback is running.
  // If the stop was requested earlier, the callback runs right here and the write fails with the
  // context's error.
  std::stop_callback cancel(ctx.stop, [&c] { c.shutdown(); });
  if (auto s = c.write(*line); !s) return std::unexpected(ioError(ctx, std::move(s.error())));
  LineReader reader(c, kMaxReplyLine);
  auto replyLine = reader.readLine();
  if (!replyLine) return std::unexpected(ioError(ctx, std::move(replyLine.error())));
  auto reply = decodeReply(*replyLine);
  if (!reply) return reply;
  // A refusal becomes an error with the service's own text, so callers never get a reply whose
  // error is set.
  if (!reply->error.empty()) return common::fail(reply->error);
  return reply;
}

common::Result<Status> Client::Hello(const core::Context& ctx) const {
  auto reply = exchange(ctx, Request{.op = std::string(kOpHello)});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->status) return common::fail(std::string(kNoStatusText));
  return std::move(*reply->status);
}

common::Result<std::optional<Status>> Client::SetAutostart(const core::Context& ctx, std::string_view path,
                                                           bool enabled) const {
  auto reply = exchange(ctx, Request{.op = std::string(kOpAutostart), .path = std::string(path), .enabled = enabled});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Unlike in Hello, a reply without a status is a success here and gives an empty optional.
  return std::move(reply->status);
}

common::Result<std::shared_ptr<Remote>> Client::StartCore(const core::Context& ctx, const common::json& config,
                                                          const RuleSetFiles& ruleSets, core::LineFunc onLine) const {
  Request req{.op = std::string(kOpStart), .config = EmbeddedJson{config}};
  for (const auto& [name, data] : ruleSets) req.ruleSets.emplace(name, Bytes{data});
  auto line = encodeLine(req);
  if (!line) return std::unexpected(std::move(line.error()));
  // The encoded line already contains the configuration and rule sets, so this second copy is
  // freed before the waiting starts.
  req = Request{};

  auto conn = dial(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Conn& c = **conn;
  // Evaluated anew at each use, so the write and the wait for the reply each get up to 30 s, where
  // exchange shares one limit.
  const auto limit = [&] { return ctx.withTimeout(kStartTimeout).deadline; };
  // On the heap because it moves into the Remote: it may already hold output that arrived right
  // behind the first reply, which a new reader would miss.
  auto reader = std::make_unique<LineReader>(c, kMaxReplyLine);
  {
    std::stop_callback cancel(ctx.stop, [&c] { c.shutdown(); });
    c.setWriteDeadline(limit());
    if (auto s = c.write(*line); !s) return std::unexpected(ioError(ctx, std::move(s.error())));
    c.setWriteDeadline(common::SteadyTime::max());
    c.setReadDeadline(limit());
    auto first = reader->readLine();
    if (!first) return std::unexpected(ioError(ctx, std::move(first.error())));
    auto reply = decodeReply(*first);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An error "busy" gives "Corvane service: busy"; a reply with neither error nor start gives
    // "Corvane service: unexpected reply".
    if (!reply->error.empty() || !reply->started) {
      const std::string why = reply->error.empty() ? std::string(kUnexpectedReply) : reply->error;
      return common::fail(std::string(kRefusedPrefix) + why);
    }
    // A core may print nothing for hours; with the start limit still set, such silence would end
    // the run as a lost connection.
    c.setReadDeadline(common::SteadyTime::max());
    // The run belongs to the caller from here on: its cancellation no
    // longer ends the connection (Kill and Wait do).
  }
  // Only the pointer moves, the Conn stays where it is, so the reader's reference to it remains
  // valid.
  return std::make_shared<Remote>(std::move(*conn), std::move(reader), std::move(onLine));
}

// ---- The platform's client -------------------------------------------------

const Client& defaultClient() {
  // Built on first use, once even when threads race for it, and shared by the free functions
  // below; its calls keep no state in it.
  static const Client client(defaultServiceManager(), defaultTransport());
  return client;
}

Installed QueryInstalled() { return defaultClient().QueryInstalled(); }

common::Result<Status> Hello(const core::Context& ctx) { return defaultClient().Hello(ctx); }

common::Result<std::optional<Status>> SetAutostart(const core::Context& ctx, std::string_view path, bool enabled) {
  return defaultClient().SetAutostart(ctx, path, enabled);
}

common::Result<std::shared_ptr<Remote>> StartCore(const core::Context& ctx, const common::json& config,
                                                  const RuleSetFiles& ruleSets, core::LineFunc onLine) {
  return defaultClient().StartCore(ctx, config, ruleSets, std::move(onLine));
}

}  // namespace corvane::service

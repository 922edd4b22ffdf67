/*
 * Carries out one HTTP request by running asynchronous Asio and Beast steps one at a time on the
 * calling thread. The constructor arms a deadline timer and a stop callback; either closes the
 * socket, which aborts the step in progress, and failure() then reports the context's end instead
 * of the socket error. start() has to succeed before status() and the reads, because it fills the
 * parser they use.
 */
#include "core/http_exchange.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <optional>
#include <stop_token>

namespace corvane::core::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// "Get", "Put", "Delete": the method as Go's client names it in errors.
std::string methodWord(std::string_view method) {
  std::string w(method);
  // Starting at 1 keeps the first letter as it is: "DELETE" becomes "Delete".
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] >= 'A' && w[i] <= 'Z') w[i] = static_cast<char>(w[i] - 'A' + 'a');
  }
  return w;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool hasControl(std::string_view s) {
  // The bytes must be unsigned: as negative chars, those from 0x80 up would count as below 0x20
  // and UTF-8 text would be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

[[nodiscard]] common::Result<tcp::endpoint> parseAddr(std::string_view addr) {
  // The last colon separates the port, so "[::1]:9090" gives the host "::1" once the brackets are
  // off. Names are not looked up: "localhost:9090" fails below.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return common::fail("address " + std::string(addr) + ": missing port");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText(addr.substr(colon + 1));
  unsigned port = 0;
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (portText.empty() || portText.size() > 5) return common::fail("address " + std::string(addr) + ": invalid port");
  for (char c : portText) {
    if (c < '0' || c > '9') return common::fail("address " + std::string(addr) + ": invalid port");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return common::fail("address " + std::string(addr) + ": invalid port");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return common::fail("address " + std::string(addr) + ": not an IP address");
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

struct HttpExchange::Impl {
  explicit Impl(const Context& c) : ctx(c) {}

  Context ctx;
  // Declared before the socket and the timer, which refer to it, and so destroyed after them.
  asio::io_context io{1};
  tcp::socket sock{io};
  asio::steady_timer timer{io};
  // Reading the header may also take in the first bytes of the body; they wait here for the next
  // read.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  bool timedOut = false;
  std::string what;  // `Get "http://..."` for error texts
  // Last: destroyed first, so no stop request reaches a dying exchange.
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  // Runs one asynchronous step on this thread until it completes.
  template <class Init>
  beast::error_code run(Init&& init, std::size_t* bytes = nullptr) {
    std::optional<beast::error_code> result;
    std::size_t n = 0;
    // A connect completes with the error code alone, reads and writes also with a byte count; the
    // default for k lets one handler serve both.
    init([&](beast::error_code ec, std::size_t k = 0) {
      result = ec;
      n = k;
    });
    // The handler refers to result and n on this stack, so the loop may not leave before it has
    // run, even after an abort. The timer's handler and a posted close run here too, which is why
    // the loop tests result and does not count handlers.
    while (!result) {
      // An io_context that ran out of work stays stopped, and run_one would then return at once
      // without doing anything.
      if (io.stopped()) io.restart();
      io.run_one();
    }
    if (bytes) *bytes = n;
    return *result;
  }

  // The error for a failed step: the context's own when it ended.
  common::Error failure(std::string_view step, const beast::error_code& ec) const {
    if (ctx.canceled()) return common::Error(what + ": context canceled", canceledError());
    if (timedOut || ctx.expired()) return common::Error(what + ": context deadline exceeded", deadlineError());
    std::string detail = lowerFirst(ec.message());
    if (!step.empty()) detail = std::string(step) + ": " + detail;
    return common::Error(what + ": " + detail);
  }

  // Used between steps: the timer and the posted close act only while run() is looping, so an end
  // that falls in between has to be looked for.
  [[nodiscard]] common::Status checkContext() const {
    if (ctx.canceled()) return std::unexpected(common::Error(what + ": context canceled", canceledError()));
    if (ctx.expired()) return std::unexpected(common::Error(what + ": context deadline exceeded", deadlineError()));
    return common::ok();
  }
};

HttpExchange::HttpExchange(const Context& ctx) : impl_(std::make_unique<Impl>(ctx)) {
  Impl& d = *impl_;
  d.parser.body_limit(boost::none);  // the callers set their own limits
  if (ctx.deadline != common::SteadyTime::max()) {
    d.timer.expires_at(ctx.deadline);
    d.timer.async_wait([&d](const beast::error_code& ec) {
      // Cancelling the timer also completes this wait, with an error; that is no timeout.
      if (ec) return;
      d.timedOut = true;
      beast::error_code ignored;
      d.sock.close(ignored);
    });
  }
  // The stop request arrives on another thread: the close runs here, inside
  // the step it aborts.
  d.onStop.emplace(ctx.stop, std::function<void()>([&d] {
                     // For a token already stopped, this function runs during the emplace itself.
                     // It only queues the close, and the first checkContext() in start() reports
                     // the cancellation.
                     asio::post(d.io, [&d] {
                       beast::error_code ignored;
                       d.sock.close(ignored);
                     });
                   }));
}

HttpExchange::~HttpExchange() {
  Impl& d = *impl_;
  // This waits for a callback running on another thread, so nothing is posted to io afterwards.
  d.onStop.reset();
  beast::error_code ignored;
  d.sock.close(ignored);
  d.timer.cancel();
}

common::Status HttpExchange::start(std::string_view addr, std::string_view method, std::string_view target,
                                   std::string_view secret, const std::string* body) {
  Impl& d = *impl_;
  // Set before the first check, since the error texts below begin with it.
  d.what = methodWord(method) + " \"http://" + std::string(addr) + std::string(target) + "\"";
  auto endpoint = parseAddr(addr);
  if (!endpoint) return std::unexpected(common::Error(d.what + ": " + endpoint.error().message()));
  // The secret goes into a header: it must not be able to end it.
  if (hasControl(secret)) return common::fail(d.what + ": the secret holds control characters");
  if (hasControl(target)) return common::fail(d.what + ": the path holds control characters");

  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return common::fail(d.what + ": unknown method");
  http::request<http::string_body> req{verb, std::string(target), 11};
  req.set(http::field::host, std::string(addr));
  req.set(http::field::user_agent, "Corvane");
  if (!secret.empty()) req.set(http::field::authorization, "Bearer " + std::string(secret));
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  req.keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();

  if (auto s = d.checkContext(); !s) return s;
  auto ec = d.run([&](auto handler) { d.sock.async_connect(*endpoint, std::move(handler)); });
  if (ec) return std::unexpected(d.failure("dial tcp " + std::string(addr), ec));
  if (auto s = d.checkContext(); !s) return s;
  ec = d.run([&](auto handler) { http::async_write(d.sock, req, std::move(handler)); });
  if (ec) return std::unexpected(d.failure("write", ec));
  if (auto s = d.checkContext(); !s) return s;
  ec = d.run([&](auto handler) { http::async_read_header(d.sock, d.buffer, d.parser, std::move(handler)); });
  if (ec) return std::unexpected(d.failure("read", ec));
  // Any status counts as success here, a 404 too; the caller has to look at status().
  return common::ok();
}

int HttpExchange::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

common::Result<std::size_t> HttpExchange::read(std::span<char> buf) {
  Impl& d = *impl_;
  // An empty buffer gives 0 as the end of the body does, so a caller looking for the end must pass
  // room for at least one byte.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (d.parser.is_done()) return std::size_t{0};
    if (auto s = d.checkContext(); !s) return std::unexpected(std::move(s.error()));
    auto& body = d.parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    auto ec = d.run([&](auto handler) { http::async_read_some(d.sock, d.buffer, d.parser, std::move(handler)); });
    // need_buffer only says that buf is full while more of the body may follow.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return std::unexpected(d.failure("read", ec));
    // The parser leaves the unused room in size: 16384 offered and 384 left means 16000 bytes
    // arrived.
    std::size_t got = buf.size() - d.parser.get().body().size;
    // A step may take in only chunk framing and no body bytes. Returning 0 then would look like
    // the end, so the loop reads on.
    if (got > 0) return got;
  }
}

common::Result<std::string> HttpExchange::readUpTo(std::size_t limit, bool* cut) {
  std::string out;
  char buf[16384];
  if (cut) *cut = false;
  while (out.size() < limit) {
    // With a limit of 20000, full reads ask for 16384 and then 3616 bytes, so out never passes the
    // limit.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    auto n = read(std::span<char>(buf, want));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  if (cut) {
    char one;
    // Only one more byte tells a body of exactly limit bytes from a longer one. That byte is
    // consumed and not returned, so a later read() continues after it.
    auto n = read(std::span<char>(&one, 1));
    if (!n) return std::unexpected(std::move(n.error()));
    *cut = *n > 0;
  }
  return out;
}

}  // namespace corvane::core::detail

/*
 * Turns dial settings into a connected upstream. dial works out the request's host, path and
 * server name, refuses unfit text and picks a WsConn over TLS or plain TCP. dialOver then takes
 * that connection through TCP, TLS, the WebSocket upgrade and the mux stream, each step needing
 * the one before, with one timer over them all. Failures leave as exceptions.
 */
#include "gost/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>

#include "common/ip.h"
#include "gost/mux.h"
#include "gost/socks5.h"

namespace corvane::gost {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using boost::system::system_error;

constexpr std::size_t kWsBuffer = 32768;

[[noreturn]] void invalid(const char* what) {
  throw system_error(make_error_code(boost::system::errc::invalid_argument), what);
}

// Text that goes into the request line or a header as it is.
bool plainRequestText(std::string_view s) {
  // A space or line break would end the field early or begin another header line. The bytes are
  // read as unsigned because a signed char from 0x80 up is negative and would be refused as a
  // control character.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The stream view of a WebSocket connection: message boundaries are not
// kept, text and binary messages read alike, each write is one binary
// message. Only one write is under way at a time: the owner's strand and
// its single writer see to that.
template <class Next>
class WsConn final : public Upstream {
 public:
  template <class... A>
  explicit WsConn(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) override {
    for (;;) {
      // Zero means the end of the stream to a reader, but an empty buffer gives it too. The check
      // is repeated after each empty message, since close() may have run in between.
      if (closed_ || buf.size() == 0) co_return 0;
      error_code ec;
      std::size_t n = co_await ws_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
      // Only a finished close handshake counts as a normal end; a connection that just breaks off
      // is thrown as an error.
      if (ec == websocket::error::closed) co_return 0;
      if (ec) throw system_error(ec);
      // A message that ended with no bytes: go on with the next one.
      if (n > 0) co_return n;
    }
  }

  asio::awaitable<void> write(asio::const_buffer buf) override { co_await ws_.async_write(buf, asio::use_awaitable); }

  // At once, without a close frame.
  void close() override {
    // Set before the socket closes, so that a later readSome returns 0. A read already under way
    // fails with an error instead.
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Next> ws_;
  bool closed_ = false;
};

asio::awaitable<void> connectTcp(tcp::socket& sock, const DialSettings& s) {
  if (!s.via.empty()) {
    auto hp = common::splitHostPort(s.via);
    if (!hp) invalid("bad relay address");
    error_code ec;
    // The relay must be an IP literal: a name such as localhost is refused, not resolved.
    auto addr = asio::ip::make_address(hp->host, ec);
    if (ec) invalid("bad relay address");
    int port = 0;
    try {
      port = std::stoi(hp->port);
    } catch (const std::exception&) {
      invalid("bad relay address");
    }
    co_await sock.async_connect(tcp::endpoint(addr, static_cast<std::uint16_t>(port)), asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    // Named, not a temporary: GCC 12 destroys temporaries that live across
    // a co_await twice.
    const SocksRequest req{s.user, s.password, s.targetHost, s.targetPort};
    co_await socksHandshake(sock, req);
    co_return;
  }
  tcp::resolver resolver(sock.get_executor());
  const std::string port = std::to_string(s.targetPort);
  auto found = co_await resolver.async_resolve(s.targetHost, port, asio::use_awaitable);
  // Tries the resolved addresses one after another until one connects.
  co_await asio::async_connect(sock, found, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
}

template <class Next>
asio::awaitable<std::shared_ptr<Upstream>> dialOver(std::shared_ptr<WsConn<Next>> conn, const DialSettings& s,
                                                    const Handshake& hs,
                                                    const std::function<void(std::shared_ptr<Upstream>)>& started) {
  auto ex = co_await asio::this_coro::executor;
  if (started) started(conn);
  // The whole dial has one time limit; when it passes, closing the
  // connection fails whatever step is under way.
  asio::steady_timer limit(ex, s.timeout);
  // The weak pointer keeps the timer from holding the connection alive. Cancelling or destroying
  // the timer calls the handler with an error, so a dial that has ended closes nothing here.
  limit.async_wait([weak = std::weak_ptr<Upstream>(conn)](const error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->close();
  });

  auto& ws = conn->ws();
  co_await connectTcp(beast::get_lowest_layer(ws), s);
  if constexpr (std::is_same_v<Next, TlsStream>) {
    // Has to come before the TLS handshake, whose first message carries the server name.
    if (auto st = prepareTls(ws.next_layer(), *s.tls, hs.serverName); !st) invalid("tls: bad server name");
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }

  websocket::stream_base::timeout t{};
  // This limit starts later than the dial's own timer and is just as long, so the dial's timer
  // runs out first.
  t.handshake_timeout = s.timeout;
  // With no idle limit and no pings, a quiet connection is not cut once it is open.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // Runs while async_handshake builds the request, on its own copy of the headers. set replaces a
  // field of the same name instead of adding a second.
  ws.set_option(websocket::stream_base::decorator([headers = hs.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.binary(true);
  // Sends each message as a single frame, however large, instead of splitting it at the write
  // buffer's size.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWsBuffer);
  ws.read_message_max(0);  // read as a stream: no message is too large
  co_await ws.async_handshake(hs.host, hs.path, asio::use_awaitable);

  std::shared_ptr<Upstream> up = conn;
  if (s.opts.Mux) {
    auto stream = std::make_shared<mux::Stream>(ex, conn);
    // The second call to started: the owner now gets the stream in place of the bare connection.
    // The timer still closes the connection itself, which also ends a stuck open().
    if (started) started(stream);
    co_await stream->open();
    up = stream;
  }
  limit.cancel();
  co_return up;
}

}  // namespace

Handshake handshakeFor(const Options& o, const std::string& targetHost) {
  Handshake hs;
  std::string urlHost = o.Host.empty() ? targetHost : o.Host;
  // An IPv6 literal gets brackets, so 2001:db8::1 becomes [2001:db8::1]. urlHost stays as it is,
  // for the server name below.
  hs.host = urlHost.find(':') != std::string::npos && !urlHost.starts_with('[') ? "[" + urlHost + "]" : urlHost;
  hs.path = urlPath(o);
  std::string hostHeader;
  for (const auto& [name, value] : o.Headers) {
    auto h = requestHeader(name, value);
    if (!h) continue;
    if (h->first == "Host") {
      hostHeader = h->second;
      continue;
    }
    // Two entries can come back under the same name; the later value then takes the earlier one's
    // place, so a name appears once in hs.headers.
    bool replaced = false;
    for (auto& have : hs.headers) {
      if (have.first == h->first) {
        have.second = h->second;
        replaced = true;
      }
    }
    if (!replaced) hs.headers.push_back(std::move(*h));
  }
  if (!hostHeader.empty()) hs.host = hostHeader;
  hs.serverName = !o.SNI.empty() ? o.SNI : !hostHeader.empty() ? hostHeader : urlHost;
  return hs;
}

// s is held by reference across the suspensions, so the caller must keep it alive until the dial
// ends.
asio::awaitable<std::shared_ptr<Upstream>> dial(const DialSettings& s,
                                                std::function<void(std::shared_ptr<Upstream>)> started) {
  auto ex = co_await asio::this_coro::executor;
  Handshake hs = handshakeFor(s.opts, s.targetHost);
  if (!plainRequestText(hs.host) || !plainRequestText(hs.path)) invalid("bad WebSocket URL");
  if (s.opts.TLS) {
    if (!s.tls) invalid("tls: not set up");
    auto conn = std::make_shared<WsConn<TlsStream>>(makeTlsStream(*s.tls, tcp::socket(ex)));
    co_return co_await dialOver(std::move(conn), s, hs, started);
  }
  auto conn = std::make_shared<WsConn<tcp::socket>>(tcp::socket(ex));
  co_return co_await dialOver(std::move(conn), s, hs, started);
}

}  // namespace corvane::gost

/*
 * Runs a loopback proxy that speaks HTTP and SOCKS5 on one port and records what clients ask for.
 * A single background thread runs all coroutines: accept starts one serve per connection, and
 * serve looks at the first byte to choose the protocol. Each path logs its request, splits the
 * target into host and port and dials it, loopback addresses only. Tunnels then copy bytes both
 * ways, while a plain HTTP request is rewritten and its response streamed back. The log is locked
 * because the test reads it from another thread.
 */
#include "testing/forward_proxy.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <thread>

#include "common/guarded.h"

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each operation return its error code in a tuple instead of throwing, so coroutines end a
// failed connection with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port"; without a port the default applies. "[::1]:8080" gives host
// "::1" and port 8080. Bad brackets or a bad port give no value, but the host itself is not
// checked here.
std::optional<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.rfind(':');
    out.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) {
    out.port = defaultPort;
  } else {
    // At most a colon and five digits, so value stays at or below 99999 and cannot overflow before
    // the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    unsigned value = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  // Dialling takes literal addresses and resolves nothing, so this one name is mapped by hand.
  if (out.host == "localhost") out.host = "127.0.0.1";
  return out;
}

}  // namespace

struct ForwardProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  common::Locked<std::vector<Entry>> log;
  std::jthread thread;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // A connection to a loopback target, or none (tests never leave the host).
  asio::awaitable<std::optional<tcp::socket>> dial(const HostPort& target) {
    beast::error_code ec;
    // Parses address literals only. A host name fails here and is refused like an address outside
    // loopback.
    auto addr = asio::ip::make_address(target.host, ec);
    if (ec || !addr.is_loopback()) co_return std::nullopt;
    tcp::socket socket(io);
    auto [cec] = co_await socket.async_connect(tcp::endpoint(addr, target.port), kTuple);
    if (cec) co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(socket));
  }

  // Copies one direction until the source ends or either side fails, then closes only the sending
  // half of the target, so that the opposite direction can still finish. Both sockets are
  // references and must stay alive in the awaiting coroutine.
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    beast::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Status is the code with its reason, such as "403 Forbidden". The text lives in the coroutine's
  // frame, so it stays valid during the write.
  static asio::awaitable<void> refuse(tcp::socket& client, std::string_view status) {
    std::string text = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(text), kTuple);
    beast::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A SOCKS5 exchange without authentication (RFC 1928, CONNECT only),
  // after its first byte (the version) has been read.
  asio::awaitable<void> serveSocks(tcp::socket client) {
    unsigned char head[2];  // number of methods, then the methods
    auto [hec, hn] = co_await asio::async_read(client, asio::buffer(head, 1), kTuple);
    if (hec) co_return;
    // The offered methods must be read off the stream, or their bytes would be taken for the
    // request that follows.
    std::string methods(head[0], '\0');
    auto [mec, mn] = co_await asio::async_read(client, asio::buffer(methods), kTuple);
    if (mec) co_return;
    static constexpr unsigned char kNoAuth[] = {5, 0};
    auto [aec, an] = co_await asio::async_write(client, asio::buffer(kNoAuth), kTuple);
    if (aec) co_return;
    unsigned char req[4];  // version, command, reserved, address type
    auto [rec, rn] = co_await asio::async_read(client, asio::buffer(req), kTuple);
    // Any other version or command ends the connection without a reply.
    if (rec || req[0] != 5 || req[1] != 1) co_return;
    std::string host;
    if (req[3] == 1 || req[3] == 4) {
      std::array<unsigned char, 16> bytes{};
      const std::size_t len = req[3] == 1 ? 4 : 16;
      auto [iec, in] = co_await asio::async_read(client, asio::buffer(bytes.data(), len), kTuple);
      if (iec) co_return;
      if (len == 4) {
        host =
            asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
      } else {
        // Brackets keep the address's own colons apart from the port when splitHostPort reads the
        // target.
        host = "[" + asio::ip::address_v6(bytes).to_string() + "]";
      }
    } else if (req[3] == 3) {
      unsigned char len = 0;
      auto [lec, ln] = co_await asio::async_read(client, asio::buffer(&len, 1), kTuple);
      if (lec) co_return;
      // The name's length is one byte, so it is at most 255 characters.
      host.resize(len);
      auto [nec, nn] = co_await asio::async_read(client, asio::buffer(host), kTuple);
      if (nec) co_return;
    } else {
      co_return;
    }
    unsigned char portBytes[2];
    auto [pec, pn] = co_await asio::async_read(client, asio::buffer(portBytes), kTuple);
    if (pec) co_return;
    // The port arrives high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    const std::string target = host + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]);
    // Logged before dialling, so a test also sees targets that are refused.
    log.lock()->push_back(Entry{"SOCKS5", target});
    auto where = splitHostPort(target, 0);
    std::optional<tcp::socket> upstream;
    if (where) upstream = co_await dial(*where);
    // Succeeded, or "connection not allowed by ruleset".
    const unsigned char reply[] = {5, static_cast<unsigned char>(upstream ? 0 : 2), 0, 1, 0, 0, 0, 0, 0, 0};
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(reply), kTuple);
    // A refused client still gets the reply with its failure code before the socket closes.
    if (wec || !upstream) co_return;
    // Waits for both directions. Pipe reports no errors, so one direction ending does not cancel
    // the other.
    co_await (pipe(client, *upstream) && pipe(*upstream, client));
  }

  asio::awaitable<void> serve(tcp::socket client) {
    // Used for the first byte and then handed to the HTTP parser, so the byte already read is
    // still part of the request.
    beast::flat_buffer buffer;
    {
      // The first byte tells SOCKS5 from HTTP.
      auto [fec, fn] = co_await client.async_read_some(buffer.prepare(1), kTuple);
      if (fec) co_return;
      buffer.commit(fn);
      // No HTTP method starts with byte 5, so a single byte is enough to decide.
      if (static_cast<const unsigned char*>(buffer.data().data())[0] == 5) {
        co_await serveSocks(std::move(client));
        co_return;
      }
    }
    bhttp::request_parser<bhttp::string_body> parser;
    // A body over 64 MiB makes the read fail, and the connection then closes without a response.
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await bhttp::async_read(client, buffer, parser, kTuple);
    if (ec) co_return;
    auto req = parser.release();
    const std::string target(req.target());
    log.lock()->push_back(Entry{std::string(req.method_string()), target});

    if (req.method() == bhttp::verb::connect) {
      auto where = splitHostPort(target, 443);
      std::optional<tcp::socket> upstream;
      if (where) upstream = co_await dial(*where);
      if (!upstream) {
        co_await refuse(client, "403 Forbidden");
        co_return;
      }
      static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kEstablished), kTuple);
      if (wec) co_return;
      // The client may have sent tunnel data right behind its CONNECT request, and the parser's
      // reads may have picked it up. It has to go upstream before the pipes start, or the stream
      // would lose its beginning.
      if (buffer.size() > 0) {
        auto [lec, ln] = co_await asio::async_write(*upstream, buffer.data(), kTuple);
        if (lec) co_return;
      }
      co_await (pipe(client, *upstream) && pipe(*upstream, client));
      co_return;
    }

    static constexpr std::string_view kHttp = "http://";
    // Plain requests must name the full URL; a bare path or another scheme gets a 400.
    if (!target.starts_with(kHttp)) {
      co_await refuse(client, "400 Bad Request");
      co_return;
    }
    std::size_t slash = target.find('/', kHttp.size());
    std::string authority =
        target.substr(kHttp.size(), slash == std::string::npos ? std::string::npos : slash - kHttp.size());
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    auto where = splitHostPort(authority, 80);
    std::optional<tcp::socket> upstream;
    if (where) upstream = co_await dial(*where);
    if (!upstream) {
      co_await refuse(client, "403 Forbidden");
      co_return;
    }
    // The target server gets the path form, without the headers meant for the proxy alone.
    req.target(path);
    req.erase("Proxy-Connection");
    req.erase(bhttp::field::proxy_authorization);
    // Asks the server to close after its response. The response is copied unparsed, so that close
    // is what ends the pipe; hence one plain request per client connection.
    req.keep_alive(false);
    auto [wec, wn] = co_await bhttp::async_write(*upstream, req, kTuple);
    if (wec) co_return;
    co_await pipe(*upstream, client);
  }
};

ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::jthread([impl = impl_.get()] { impl->io.run(); });
}

ForwardProxy::~ForwardProxy() {
  // Needed before the join, as the waiting accept would otherwise keep run() from returning.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ForwardProxy::port() const { return impl_->port; }

std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string ForwardProxy::socksUrl() const { return "socks5://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy made under the lock, so later requests do not change it.
std::vector<ForwardProxy::Entry> ForwardProxy::requests() const { return *impl_->log.lock(); }

}  // namespace corvane::testing

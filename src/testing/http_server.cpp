#include "testing/http_server.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

#include "common/guarded.h"
#include "common/text.h"
#include "testing/compress.h"

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

bool hasHeader(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (common::equalFoldAscii(k, name)) return true;
  }
  return false;
}

// The head of a reply as written on the wire, and its body.
std::pair<std::string, std::string> render(const HttpReply& reply, bool keepAlive) {
  std::string body = reply.gzip ? gzip(reply.body) : reply.body;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  if (reply.gzip && !hasHeader(reply.headers, "Content-Encoding")) head += "Content-Encoding: gzip\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    std::string coded;
    constexpr std::size_t kChunk = 1000;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      std::string_view piece = std::string_view(body).substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      coded += size;
      coded += piece;
      coded += "\r\n";
    }
    coded += "0\r\n\r\n";
    body = std::move(coded);
  } else if (!hasHeader(reply.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return {std::move(head), std::move(body)};
}

}  // namespace

std::optional<std::string> HttpRequestLog::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::equalFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

HttpReply HttpReply::text(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::download(int count, std::size_t size, char fill) {
  HttpReply r;
  auto left = std::make_shared<int>(count);
  r.pieces = [left, size, fill]() -> std::optional<std::string> {
    if ((*left)-- <= 0) return std::nullopt;
    return std::string(size, fill);
  };
  return r;
}

HttpReply HttpReply::redirect(std::string location, int status) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host;  // as written in URLs
  std::uint16_t port = 0;
  struct State {
    std::map<std::string, Handler> handlers;
    Handler fallback;
    std::vector<HttpRequestLog> log;
    std::uint64_t connections = 0;
  };
  common::Locked<State> state;
  std::jthread thread;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::uint64_t id = ++state.lock()->connections;
      asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> holdForever() {
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 << 20);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& req = parser.get();

      HttpRequestLog entry;
      entry.method = std::string(req.method_string());
      entry.target = std::string(req.target());
      entry.path = entry.target.substr(0, entry.target.find('?'));
      if (entry.path.starts_with("http://")) {
        // Absolute form (sent to a proxy, or by a client that thinks it is one).
        std::size_t slash = entry.path.find('/', 7);
        entry.path = slash == std::string::npos ? "/" : entry.path.substr(slash);
      }
      for (const auto& field : req)
        entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      entry.body = req.body();
      entry.connection = connection;

      Handler handler;
      {
        auto r = state.lock();
        r->log.push_back(entry);
        if (auto it = r->handlers.find(entry.path); it != r->handlers.end()) {
          handler = it->second;
        } else {
          handler = r->fallback;
        }
      }
      HttpReply reply = handler ? handler(entry) : HttpReply::text("not found", 404);
      const bool keepAlive = req.keep_alive();

      if (reply.raw) {
        co_await asio::async_write(socket, asio::buffer(*reply.raw), asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (reply.stallBeforeHead) {
        if (reply.onStall) reply.onStall();
        co_await holdForever();
        co_return;
      }
      if (reply.pieces) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))) + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        head += "Connection: close\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        while (auto piece = reply.pieces()) {
          auto [pec, pn] =
              co_await asio::async_write(socket, asio::buffer(*piece), asio::as_tuple(asio::use_awaitable));
          if (pec) co_return;
        }
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [head, body] = render(reply, keepAlive);
      if (reply.stallAfterBody) {
        std::string part = head + body.substr(0, std::min(*reply.stallAfterBody, body.size()));
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        if (reply.onStall) reply.onStall();
        co_await holdForever();
        co_return;
      }
      std::string all = head + (req.method() == bhttp::verb::head ? std::string() : body);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(all), asio::as_tuple(asio::use_awaitable));
      if (wec || !keepAlive) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

HttpServer::HttpServer() : HttpServer("127.0.0.1") {}

HttpServer::HttpServer(std::string_view address) : impl_(std::make_unique<Impl>()) {
  auto ip = asio::ip::make_address(std::string(address));
  tcp::endpoint ep(ip, 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::jthread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const { return "http://" + impl_->host + ":" + std::to_string(port()); }

std::string HttpServer::url(std::string_view pathAndQuery) const { return origin() + std::string(pathAndQuery); }

void HttpServer::on(std::string path, HttpReply reply) {
  on(std::move(path), [reply = std::move(reply)](const HttpRequestLog&) { return reply; });
}

void HttpServer::on(std::string path, Handler handler) {
  impl_->state.lock()->handlers[std::move(path)] = std::move(handler);
}

void HttpServer::onAny(Handler handler) { impl_->state.lock()->fallback = std::move(handler); }

std::vector<HttpRequestLog> HttpServer::requests() const { return impl_->state.lock()->log; }

std::size_t HttpServer::count(std::string_view path) const {
  auto st = impl_->state.lock();
  std::size_t n = 0;
  for (const auto& r : st->log) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace corvane::testing

#pragma once
// One HTTP/1.1 request to the core's loopback control interface and its
// answer, bounded by a context: the deadline and the stop token abort every
// step, the connect, the send, the header and each read of the body. One
// connection per request, closed with the exchange.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/context.h"

namespace corvane::core::detail {

class HttpExchange {
 public:
  explicit HttpExchange(const Context& ctx);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Connects to addr ("127.0.0.1:port"), sends the request and reads the
  // answer's header. With a body, Content-Type is application/json; with a
  // secret, Authorization is "Bearer <secret>".
  [[nodiscard]] common::Status start(std::string_view addr, std::string_view method, std::string_view target,
                                     std::string_view secret, const std::string* body = nullptr);
  int status() const;

  // The next bytes of the body into buf; 0 at its end.
  [[nodiscard]] common::Result<std::size_t> read(std::span<char> buf);
  // The body up to limit bytes; *cut tells whether more followed.
  [[nodiscard]] common::Result<std::string> readUpTo(std::size_t limit, bool* cut = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::core::detail

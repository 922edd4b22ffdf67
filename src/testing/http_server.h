#pragma once
// A loopback HTTP/1.1 server for tests: each path answers with a scripted
// reply (status, headers, body, redirects, gzip, stalls or raw bytes), and
// every request is logged. It runs on a thread of its own from construction
// to destruction; a stalled connection stays open until then.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestLog {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;    // target without the query
  HeaderList headers;
  std::string body;
  // Which connection carried the request: 1 for the server's first, 2 for
  // the next one, and so on.
  std::uint64_t connection = 0;
  // The first value of the header in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Send the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // Send the body in chunked transfer coding instead of with a length.
  bool chunked = false;
  // Hold the connection open without a word (until the server stops).
  bool stallBeforeHead = false;
  // Send the head and this many bytes of the body, then hold the connection.
  std::optional<std::size_t> stallAfterBody;
  // Called on the server's thread when a hold begins.
  std::function<void()> onStall;
  // Bytes written as they are instead of a response; the connection closes.
  std::optional<std::string> raw;
  // The body comes from this function instead, one piece per call, each
  // written out before the next call (so a test can pace it); nullopt ends
  // the body and the connection. Sent without a length.
  std::function<std::optional<std::string>()> pieces;

  static HttpReply text(std::string body, int status = 200);
  static HttpReply redirect(std::string location, int status = 302);
  // A download: `count` pieces of `size` bytes of `fill`, sent one by one
  // without a length. Make one for each request: the count is the reply's.
  static HttpReply download(int count, std::size_t size, char fill);
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestLog&)>;

  // Listens on 127.0.0.1 (or the given loopback address) on a free port.
  HttpServer();
  explicit HttpServer(std::string_view address);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("http://[::1]:<port>" for IPv6).
  std::string origin() const;
  // origin() + pathAndQuery.
  std::string url(std::string_view pathAndQuery) const;

  // The reply for a path (query ignored); unknown paths answer 404.
  void on(std::string path, HttpReply reply);
  void on(std::string path, Handler handler);
  // The handler of every path without one of its own (instead of 404).
  void onAny(Handler handler);

  std::vector<HttpRequestLog> requests() const;
  // Requests whose path is the given one.
  std::size_t count(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

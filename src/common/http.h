#pragma once
// HTTP(S) client for every download of the program. One request at a time
// per call; the platform's client (libcurl on Linux, WinHTTP on Windows)
// sits behind Client.
//
// What every implementation guarantees:
//   - only http and https, for the request and for redirects; at most
//     kMaxRedirects redirects are followed;
//   - `timeout` bounds the whole exchange: connecting, redirects and the body;
//     `connectTimeout` the connection (with the proxy's tunnel and the TLS
//     handshake) and `headTimeout` the wait for the final response's head;
//   - the proxy is exactly the request's: an empty proxy means direct, and
//     proxy settings of the environment or the system are never used;
//   - no User-Agent header unless `userAgent` is set; no Accept-Encoding
//     unless `acceptGzip` is set, and then a gzip body is decoded;
//   - a stop request ends the exchange promptly with kCanceledError;
//   - the response carries the status and headers of the final response only;
//   - error texts name the URL by its scheme and host only, never its path,
//     query (tokens) or user info;
//   - a failed exchange's error reads `Get "scheme://host": <what failed>`
//     and carries <what failed> as its cause (Go's url.Error).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace corvane::common::http {

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kDefaultMaxBody = std::size_t{32} << 20;
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

// Error codes callers test for (Error::is).
inline constexpr std::string_view kTimeoutError = "http.timeout";
inline constexpr std::string_view kCanceledError = "http.canceled";
// The final response's head had arrived when the exchange failed: the
// failure happened while reading its body.
inline constexpr std::string_view kBodyError = "http.body";
// The request could not be made at all (URL, method, header or proxy).
inline constexpr std::string_view kRequestError = "http.request";

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order received; names compare without ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of the name, "" when absent (Go's Header.Get).
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<Header>& list() const { return fields_; }
  std::vector<Header>& list() { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Header> fields_;
};

struct Response {
  int status = 0;
  Headers headers;         // of the final response only
  std::string body;        // empty when the request streamed it through onBody
  std::string finalUrl;    // after redirects
  bool truncated = false;  // the body went beyond maxBody and was cut there
  bool stopped = false;    // onBody asked to stop reading
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::string userAgent;  // no User-Agent header when empty
  // "http://host:port" (user info allowed); empty for a direct connection.
  std::string proxy;
  Duration timeout = kDefaultTimeout;
  // Body bytes kept (after gzip decoding); the rest is not read and the
  // response is marked truncated, which is not an error.
  std::size_t maxBody = kDefaultMaxBody;
  bool acceptGzip = false;
  bool followRedirects = true;
  // Limits within `timeout`; zero means none of their own. Exceeding one
  // is a kTimeoutError like the overall limit.
  Duration connectTimeout{};
  Duration headTimeout{};
  // Offer HTTP/2 to https servers (ALPN); false keeps to HTTP/1.1. Plain
  // http is always HTTP/1.1.
  bool http2 = true;
  // Called once with the final status, headers and URL as soon as the
  // final head has arrived (before any body byte); returning false ends the
  // exchange without reading the body (the response is returned with an
  // empty body).
  std::function<bool(const Response& head)> onHead;
  // When set, body bytes go here in order instead of into Response::body.
  // Returning false stops reading: the exchange ends as a success with
  // Response::stopped set. An error ends it and is returned unchanged.
  std::function<Result<bool>(std::string_view chunk)> onBody;
};

class Client {
 public:
  virtual ~Client() = default;
  // Any final status is a response; only a failed exchange is an error.
  [[nodiscard]] virtual Result<Response> send(const Request& request, std::stop_token stop) const = 0;
};

// The platform's client; safe to use from several threads at once. Every
// request opens connections of its own and closes them at its end.
const Client& defaultClient();

// A client that keeps the connections of finished requests open for its
// later requests to the same server and proxy (a warm request skips the
// connection set-up), and closes them when it is destroyed. Safe to use from
// several threads at once; requests that overlap use connections of their
// own. Measurements make one per call.
std::unique_ptr<Client> newSession();

[[nodiscard]] inline Result<Response> send(const Request& request, std::stop_token stop = {}) {
  return defaultClient().send(request, stop);
}

// A client with one proxy and one time limit for every request (the
// connection with its TLS handshake, and the whole exchange): what a
// measurement through a core's local proxy uses for one node.
struct Proxied {
  const Client& client;
  std::string proxy;  // empty: direct
  Duration timeout{};
  // A GET of url with the proxy and both limits set, the limit cut to
  // `left` when that is shorter (what is left of the caller's own limit).
  Request get(std::string url, Duration left = Duration::max()) const;
};

// The URL as it may be shown in logs and errors: scheme and host (with
// port) only; "" for a text that does not parse as a URL with a host.
std::string displayUrl(std::string_view raw);

// The URL as it goes on the wire: spaces and bytes >= 0x80 in the path and
// query percent-encoded, the fragment dropped. Checks the URL first
// (http or https with a host); a parse error is returned unchanged.
[[nodiscard]] Result<std::string> wireUrl(std::string_view raw);

}  // namespace corvane::common::http

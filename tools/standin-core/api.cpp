#include "api.h"

#include <unistd.h>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "log.h"

namespace standin {

namespace {

using namespace std::chrono_literals;

// One parsed request. parseHead fills everything but the body, which ApiConnection::run reads
// afterwards, once the headers have given its length.
struct Request {
  std::string method;
  std::vector<std::string> segments;           // decoded path segments
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool keepAlive = true;
};

struct Response {
  int status = 200;
  std::string body;  // JSON, or empty
  std::string contentType = "application/json";
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// Names a client sent (a CONNECT target, a sniffed Host) may be invalid UTF-8;
// they are written with U+FFFD in their place, as Go's encoder does, rather
// than failing the answer.
Response jsonResponse(int status, const json& body) {
  return Response{status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}
Response message(int status, const std::string& text) { return jsonResponse(status, json{{"message", text}}); }
Response notFound() { return message(404, "Resource not found"); }

std::string lower(std::string text) {
  // The cast through unsigned char matters: std::tolower is undefined for a negative char, which
  // bytes from 128 up can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Splits a request head into its parts. Only a request line without two separate spaces gives
// nullopt; malformed header lines are skipped.
std::optional<Request> parseHead(const std::string& head) {
  Request r;
  auto lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  auto s1 = line.find(' ');
  // The target is what lies between the first and the last space. For "GET / HTTP/1.1" these are
  // at 3 and 5, which leaves the one character "/".
  auto s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return std::nullopt;
  r.method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string version = line.substr(s2 + 1);
  // Every version but 1.0 starts as keep-alive, and a Connection header can only turn it off: a
  // 1.0 client that asks for keep-alive is still closed after one answer.
  r.keepAlive = version != "HTTP/1.0";

  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  std::size_t at = 0;
  // Empty pieces are dropped, so "/proxies/" and "//proxies" both give one segment and "/" gives
  // none. Splitting comes before decoding, so an encoded slash in a proxy name stays inside its
  // segment: "/proxies/a%2Fb" has two segments, the second being "a/b".
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) r.segments.push_back(percentDecode(path.substr(at, slash - at), false));
    at = slash + 1;
  }
  at = 0;
  while (at < query.size()) {
    auto amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(at, amp - at);
    auto eq = pair.find('=');
    r.query[percentDecode(pair.substr(0, eq), true)] =
        eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    at = amp + 1;
  }

  at = lineEnd + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    // An empty line, where the next break is found right at the start, ends the headers.
    if (end == std::string::npos || end == at) break;
    std::string h = head.substr(at, end - at);
    at = end + 2;
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    // For a value of blanks alone the search returns npos, and erase then clears the whole text.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    r.headers[lower(h.substr(0, colon))] = value;
  }
  if (lower(r.headers["connection"]) == "close") r.keepAlive = false;
  return r;
}

// Accepts a whole text of decimal digits from 1 to the largest int. "0", "-5", "+5", "12ms", an
// empty text and an overflowing number all give nullopt.
std::optional<int> positiveInt(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The second number in statm is the resident size in pages: 2560 pages of 4096 bytes are 10485760
// bytes. If the file cannot be read the result is 0.
std::uint64_t residentMemory() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

json connectionJson(const TrackedConnection& c) {
  const Metadata& m = c.metadata;
  // The first address stands for the destination; with no address known the field is empty, and
  // the host field carries the name.
  std::string destinationIp = m.addresses.empty() ? "" : m.addresses.front().to_string();
  return json{{"id", c.id},
              {"metadata",
               {{"network", m.network},
                {"type", m.inboundType + "/" + m.inbound},
                {"sourceIP", m.source.to_string()},
                {"destinationIP", destinationIp},
                {"sourcePort", std::to_string(m.sourcePort)},
                {"destinationPort", std::to_string(m.destination.port)},
                {"host", m.domain()},
                {"dnsMode", "normal"},
                {"processPath", ""}}},
              {"upload", c.upload.load()},
              {"download", c.download.load()},
              {"start", c.start},
              {"chains", c.chains},
              {"rule", c.rule},
              {"rulePayload", ""}};
}

// Handles one client from its first request to the close. in_ is built on socket_, so socket_ must
// stay declared before it. The context is held by reference and must outlive the connection.
class ApiConnection {
 public:
  ApiConnection(tcp::socket socket, const ApiContext& context, std::string loopbackUrl)
      : socket_(std::move(socket)), in_(socket_), context_(context), loopbackUrl_(std::move(loopbackUrl)) {}

  awaitable<void> run() {
    try {
      for (;;) {
        std::string head = co_await in_.readUntil("\r\n\r\n", 65536);
        auto request = parseHead(head);
        if (!request) {
          co_await write(message(400, "Body invalid"), false);
          co_return;
        }
        // A missing, zero or unreadable length means that no body is read.
        if (auto length = request->headers.find("content-length"); length != request->headers.end()) {
          auto n = positiveInt(length->second);
          // A body of exactly 1048576 bytes is still accepted. Beyond that the connection is
          // closed after the answer, because the unread body would otherwise be parsed as the next
          // request.
          if (n && *n > (1 << 20)) {
            co_await write(message(400, "Body invalid"), false);
            co_return;
          }
          if (n) request->body = co_await in_.readExact(static_cast<std::size_t>(*n));
        }
        // Checked after the body has been read, so a refused request leaves the stream at the
        // start of the next one and the connection can go on.
        if (!authorized(*request)) {
          co_await write(message(401, "Unauthorized"), request->keepAlive);
        } else if (request->method == "GET" && request->segments == std::vector<std::string>{"traffic"}) {
          // The stream has no last chunk, so no further request can follow on this connection.
          co_await streamTraffic();
          co_return;
        } else {
          Response response = co_await handle(*request);
          co_await write(response, request->keepAlive);
        }
        if (!request->keepAlive) co_return;
      }
    } catch (const ProtocolError&) {
      // The client closed the connection or sent garbage; nothing to answer.
    } catch (const boost::system::system_error&) {
    }
  }

 private:
  // Without a configured secret every request passes. Otherwise the header value must match
  // exactly, including the case of "Bearer" and the single space.
  bool authorized(const Request& request) const {
    if (context_.secret.empty()) return true;
    auto header = request.headers.find("authorization");
    return header != request.headers.end() && header->second == "Bearer " + context_.secret;
  }

  awaitable<void> write(Response response, bool keepAlive) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    // A 204 answer has no body by definition, so the length and type headers are left out as well.
    if (response.status != 204) {
      out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", response.contentType, response.body.size());
    }
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (response.status != 204) out += response.body;
    co_await writeAll(socket_, out);
  }

  // Routes by segment count, names and method. Whatever matches nothing falls through to the
  // plain-text 404, including a known path with an unsupported method.
  awaitable<Response> handle(const Request& r) {
    const auto& s = r.segments;
    if (s.empty() && r.method == "GET") co_return jsonResponse(200, {{"hello", "clash"}});
    if (s.size() == 1 && s[0] == "version" && r.method == "GET") {
      if (context_.onVersion) context_.onVersion();
      co_return jsonResponse(200,
                             {{"version", "sing-box " + context_.faults->version}, {"premium", true}, {"meta", true}});
    }
    if (!s.empty() && s[0] == "proxies") {
      if (s.size() == 1 && r.method == "GET") co_return allProxies();
      if (s.size() == 2 && r.method == "GET") co_return proxy(s[1]);
      if (s.size() == 2 && r.method == "PUT") co_return select(s[1], r.body);
      if (s.size() == 3 && s[2] == "delay" && r.method == "GET") co_return co_await proxyDelay(s[1], r);
    }
    if (s.size() == 3 && s[0] == "group" && s[2] == "delay" && r.method == "GET")
      co_return co_await groupDelay(s[1], r);
    if (!s.empty() && s[0] == "connections") {
      if (s.size() == 1 && r.method == "GET") co_return connections();
      if (s.size() == 1 && r.method == "DELETE") {
        context_.tracker->closeAll();
        co_return Response{204, ""};
      }
      if (s.size() == 2 && r.method == "DELETE") {
        context_.tracker->close(s[1]);
        co_return Response{204, ""};
      }
    }
    co_return Response{404, "404 page not found\n", "text/plain; charset=utf-8"};
  }

  json proxyJson(const Outbound& o) const {
    // The history holds at most one entry, the last recorded delay, and is an empty array before
    // the first measurement.
    json history = json::array();
    if (auto last = context_.outbounds->lastDelay(o.tag()))
      history.push_back({{"time", last->first}, {"delay", last->second}});
    json j = {{"type", clashType(o.type())}, {"name", o.tag()}, {"udp", true}, {"history", history}};
    // Only groups carry "now" and "all"; a client can tell them from plain outbounds by these
    // keys.
    if (auto* group = dynamic_cast<const Group*>(&o)) {
      j["now"] = group->now();
      j["all"] = group->members();
    }
    return j;
  }

  Response allProxies() const {
    json proxies = json::object();
    for (const auto& o : context_.outbounds->all()) proxies[o->tag()] = proxyJson(*o);
    return jsonResponse(200, {{"proxies", proxies}});
  }

  Response proxy(const std::string& name) const {
    const Outbound* o = context_.outbounds->find(name);
    if (o == nullptr) return notFound();
    return jsonResponse(200, proxyJson(*o));
  }

  // Switches a selector to the member named in the body. The two lookups separate an unknown name,
  // answered 404, from an outbound that cannot be switched by hand, answered 400.
  Response select(const std::string& name, const std::string& body) const {
    if (context_.outbounds->find(name) == nullptr) return notFound();
    Group* group = context_.outbounds->findGroup(name);
    if (group == nullptr || !group->isSelector()) return message(400, "Must be a Selector");
    std::string member;
    try {
      json doc = json::parse(body);
      if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) return message(400, "Body invalid");
      member = doc["name"].get<std::string>();
    } catch (const json::exception&) {
      return message(400, "Body invalid");
    }
    if (!group->select(member)) return message(400, "Selector update error: not found");
    logInfo("clash-api: {} selected {}", group->name(), member);
    return Response{204, ""};
  }

  Response connections() const {
    json list = json::array();
    for (const auto& c : context_.tracker->list()) list.push_back(connectionJson(*c));
    // With the nullConnections fault set, the list is sent as null instead of an array; the totals
    // stay as they are.
    return jsonResponse(200, {{"downloadTotal", context_.tracker->downloadTotal()},
                              {"uploadTotal", context_.tracker->uploadTotal()},
                              {"connections", context_.faults->nullConnections ? json(nullptr) : list},
                              {"memory", residentMemory()}});
  }

  // Holds a delay request back by the configured fault time. Callers compute their deadline after
  // this wait, so it lengthens the answer but not the measurement: with slowDelayMs 2000 and a
  // timeout of 1000, the measurement still gets its full second.
  awaitable<void> slowDown() {
    if (context_.faults->slowDelayMs <= 0) co_return;
    asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(context_.faults->slowDelayMs));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Measures one outbound. The timeout parameter is required; a missing or empty url falls back to
  // this API's own address.
  awaitable<Response> proxyDelay(const std::string& name, const Request& r) {
    if (context_.outbounds->find(name) == nullptr) co_return notFound();
    auto timeout = positiveInt(r.query.count("timeout") ? r.query.at("timeout") : "");
    if (!timeout) co_return message(400, "Body invalid");
    std::string url = r.query.count("url") && !r.query.at("url").empty() ? r.query.at("url") : loopbackUrl_;
    co_await slowDown();
    auto delay =
        co_await measureDelay(*context_.outbounds, name, url, Clock::now() + std::chrono::milliseconds(*timeout));
    // 0 records a failure. It cannot be mistaken for a result, since measureDelay returns at least
    // 1.
    context_.outbounds->recordDelay(name, delay.value_or(0));
    if (!delay) co_return message(504, "Timeout");
    co_return jsonResponse(200, {{"delay", *delay}});
  }

  awaitable<Response> groupDelay(const std::string& name, const Request& r) {
    Group* group = context_.outbounds->findGroup(name);
    if (group == nullptr) co_return notFound();
    auto timeout = positiveInt(r.query.count("timeout") ? r.query.at("timeout") : "");
    if (!timeout) co_return message(400, "Body invalid");
    // The request's url comes first, then the group's own, then this API's address.
    std::string url = r.query.count("url") && !r.query.at("url").empty() ? r.query.at("url") : group->url();
    if (url.empty()) url = loopbackUrl_;
    co_await slowDown();

    // Every member is measured at once; the answer waits for all of them or
    // for the time-out, whichever comes first.
    struct Batch {
      // The timer starts without a real expiry; it serves as a signal that the last completion
      // raises by cancelling it.
      explicit Batch(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
      std::size_t remaining = 0;
      std::map<std::string, std::optional<int>> results;
      asio::steady_timer done;
    };
    auto executor = socket_.get_executor();
    // Shared ownership is needed because a measurement may finish after the wait has timed out and
    // this coroutine is gone; its completion still writes into the batch.
    auto batch = std::make_shared<Batch>(executor);
    auto deadline = Clock::now() + std::chrono::milliseconds(*timeout);
    // The full count is set before the first spawn, so the counter cannot reach zero while members
    // are still being started.
    batch->remaining = group->members().size();
    for (const auto& member : group->members()) {
      asio::co_spawn(executor, measureDelay(*context_.outbounds, member, url, deadline),
                     asio::bind_executor(executor, [batch, member](std::exception_ptr error, std::optional<int> delay) {
                       // A measurement that ends with an exception counts as one without a delay,
                       // so it still lowers the counter.
                       batch->results[member] = error ? std::nullopt : delay;
                       if (--batch->remaining == 0) batch->done.cancel();
                     }));
    }
    // The extra 500 ms let measurements that end right at the deadline deliver their result before
    // the batch is judged.
    batch->done.expires_at(deadline + 500ms);
    // An empty group has nothing to wait for and skips this. Being cancelled is the normal way for
    // the wait to end, so the error is taken as a value instead of thrown.
    if (batch->remaining > 0) co_await batch->done.async_wait(asio::as_tuple(asio::use_awaitable));

    json answer = json::object();
    std::string best;
    int bestDelay = 0;
    for (const auto& member : group->members()) {
      // A member that has not reported by now is treated like a failed one: recorded as 0 and left
      // out of the answer.
      auto it = batch->results.find(member);
      auto delay = it == batch->results.end() ? std::nullopt : it->second;
      context_.outbounds->recordDelay(member, delay.value_or(0));
      if (!delay) continue;
      answer[member] = *delay;
      if (best.empty() || *delay < bestDelay) {
        best = member;
        bestDelay = *delay;
      }
    }
    if (!group->isSelector() && !best.empty()) {
      // A URL test moves to the fastest member unless the current one is
      // within the tolerance of it.
      auto current = answer.find(group->now());
      // With a best delay of 40 and a tolerance of 50, a current member at 85 stays and one at 95
      // is replaced. A current member without a result is always replaced.
      if (current == answer.end() || current->get<int>() > bestDelay + group->tolerance()) group->select(best);
    }
    co_return jsonResponse(200, answer);
  }

  // Sends one JSON line a second with the bytes moved since the line before. The loop has no exit
  // of its own: a failed wait or write throws, and run ends the connection.
  awaitable<void> streamTraffic() {
    co_await writeAll(socket_,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Starting from the present totals keeps earlier traffic out of the first line.
    std::uint64_t lastUp = context_.tracker->uploadTotal();
    std::uint64_t lastDown = context_.tracker->downloadTotal();
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
      timer.expires_after(1s);
      co_await timer.async_wait(asio::use_awaitable);
      std::uint64_t up = context_.tracker->uploadTotal();
      std::uint64_t down = context_.tracker->downloadTotal();
      std::string line = json{{"up", up - lastUp}, {"down", down - lastDown}}.dump() + "\n";
      lastUp = up;
      lastDown = down;
      // Each line is one HTTP chunk, its size in hexadecimal: {"down":0,"up":0} with its line
      // break is 18 bytes and is announced as 12.
      co_await writeAll(socket_, fmt::format("{:x}\r\n{}\r\n", line.size(), line));
    }
  }

  tcp::socket socket_;
  BufferedSocket in_;
  const ApiContext& context_;
  std::string loopbackUrl_;
};

// The connection object lives in this coroutine's frame, which keeps it alive as long as run is
// suspended.
awaitable<void> serveApi(tcp::socket socket, const ApiContext& context, std::string loopbackUrl) {
  ApiConnection connection(std::move(socket), context, std::move(loopbackUrl));
  co_await connection.run();
}

struct Url {
  bool https = false;
  Destination destination;
  std::string path;
};

// Takes http and https addresses, the scheme in either case, and gives nullopt for others or for
// an empty host. Without a slash after the host the path becomes "/".
std::optional<Url> parseUrl(const std::string& text) {
  Url url;
  std::string rest;
  if (lower(text).starts_with("http://")) {
    rest = text.substr(7);
  } else if (lower(text).starts_with("https://")) {
    url.https = true;
    rest = text.substr(8);
  } else {
    return std::nullopt;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto destination = parseHostPort(authority);
  // The authority is first read as it stands and only then with the scheme's default port:
  // "example.com" in an http address is retried as "example.com:80".
  if (!destination) destination = parseHostPort(authority + (url.https ? ":443" : ":80"));
  if (!destination || destination->host.empty()) return std::nullopt;
  url.destination = *destination;
  return url;
}

}  // namespace

// Returns the milliseconds a target takes through the outbound, or nullopt on failure. For https
// only the dial is timed; for http also a HEAD exchange up to the status line. The tag and url are
// taken by value because the coroutine outlives the call that starts it.
awaitable<std::optional<int>> measureDelay(const Outbounds& outbounds, std::string tag, std::string url,
                                           Deadline deadline) {
  auto target = parseUrl(url);
  if (!target) co_return std::nullopt;
  auto started = Clock::now();
  try {
    Stream stream = co_await outbounds.dial(tag, target->destination, deadline);
    if (!target->https) {
      // The dial has its own deadline argument; the exchange after it is held to the same deadline
      // here.
      auto watchdog = closeAt(stream.socket, deadline);
      co_await writeAll(stream.socket, fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                                   target->path, target->destination.str()));
      BufferedSocket in(stream.socket, std::move(stream.pending));
      std::string status = co_await in.readUntil("\r\n", 4096);
      // Any status counts as reachable, even 401 or 404; only an answer that is not HTTP fails.
      if (!status.starts_with("HTTP/")) co_return std::nullopt;
    }
  } catch (const DialError&) {
    co_return std::nullopt;
  } catch (const ProtocolError&) {
    co_return std::nullopt;
  } catch (const boost::system::system_error&) {
    co_return std::nullopt;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // An exchange faster than a millisecond is rounded up to 1, because 0 is recorded for failures.
  co_return std::max<int>(1, static_cast<int>(elapsed));
}

std::expected<std::unique_ptr<ApiServer>, std::string> ApiServer::listen(asio::io_context& io,
                                                                         const std::string& controller,
                                                                         ApiContext context) {
  std::unique_ptr<ApiServer> server(new ApiServer(io, std::move(context)));
  auto where = parseHostPort(controller);
  if (!where) return std::unexpected(fmt::format("start clash-api: invalid external_controller: {}", controller));
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::address_v4::loopback();
  if (where->host != "localhost") {
    address = asio::ip::make_address(where->host, ec);
    if (ec || !isLoopback(address)) {
      return std::unexpected(
          fmt::format("start clash-api: the stand-in listens on loopback only, not {}", where->host));
    }
  }
  tcp::endpoint endpoint(address, where->port);
  std::string label =
      fmt::format("start clash-api: listen tcp {}", Destination{address.to_string(), where->port}.str());
  auto bound = bindListener(server->acceptor_, endpoint, label);
  if (!bound) return std::unexpected(bound.error());
  // The log line and the fallback url are both built from this stored endpoint, so it must be set
  // before start.
  server->endpoint_ = *bound;
  return server;
}

void ApiServer::start() {
  logInfo("clash-api: restful api listening at {}",
          Destination{endpoint_.address().to_string(), endpoint_.port()}.str());
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

// Closes the acceptor only; the connections already accepted run as detached coroutines and are
// not ended here.
void ApiServer::stop() { closeListener(acceptor_); }

awaitable<void> ApiServer::acceptLoop() {
  std::string loopbackUrl =
      fmt::format("http://{}/", Destination{endpoint_.address().to_string(), endpoint_.port()}.str());
  // The handler keeps this and hands out context_ by reference, so the server must outlive the
  // loop and the connections it started.
  return acceptClients(io_, acceptor_, [this, loopbackUrl](tcp::socket socket) {
    // Taken beforehand because the order in which arguments are evaluated is not fixed: the socket
    // might already have been moved from.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveApi(std::move(socket), context_, loopbackUrl), asio::detached);
  });
}

}  // namespace standin

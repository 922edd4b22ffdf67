/*
 * Takes each accepted client from its first byte to a running relay. Inbound::listen binds and
 * start spawns the accept loop, which gives each socket to serveClient and so to a Session. The
 * handshake fills metadata_ and kind_; route then asks the router, dials, answers the client and
 * moves both sockets into a Tunnel, whose two pumps keep it alive after the Session is gone.
 * Sniffing may send the success reply before the outcome is known, so replied_ keeps a second
 * answer from going out.
 */
#include "inbound.h"

#include <algorithm>

#include <fmt/format.h>

#include "log.h"
#include "sniff.h"

namespace standin {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTime = 20s;  // handshake, routing and dialling together
// Runs inside kHandshakeTime: a dial that starts 15 s after the accept has only 5 s left before
// the watchdog closes the client.
constexpr auto kDialTime = 10s;
// The longest delay that sniffing adds for a client that waits for the server to speak first.
constexpr auto kSniffTime = 300ms;
constexpr std::size_t kMaxHead = 65536;

// The bytes pass through unsigned char because std::tolower is undefined for negative values,
// which a plain char above 0x7f can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Both directions of one proxied connection. The two pumps and every close run
// on the client's strand; the tracker reaches close() through a post.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // endWithRemote is set for a forwarded HTTP request: once the remote has finished its response,
  // the client connection is closed as well.
  Tunnel(tcp::socket client, tcp::socket remote, Tracker& tracker, bool endWithRemote)
      : client_(std::move(client)), remote_(std::move(remote)), tracker_(tracker), endWithRemote_(endWithRemote) {}

  // Needs a Tunnel already owned by a shared_ptr. tracked_ must be set before the pumps run,
  // because count() dereferences it. toRemote and toClient hold bytes read before the relay began;
  // each goes out ahead of anything read from the sockets, which keeps the streams in order.
  void start(Metadata metadata, std::vector<std::string> chains, std::string rule, std::string toRemote,
             std::string toClient) {
    auto executor = client_.get_executor();
    // A weak pointer, so that the callback held by the tracker does not keep a finished tunnel and
    // its sockets alive.
    std::weak_ptr<Tunnel> weak = weak_from_this();
    tracked_ = tracker_.add(std::move(metadata), std::move(chains), std::move(rule), [weak, executor] {
      asio::post(executor, [weak] {
        if (auto tunnel = weak.lock()) tunnel->close();
      });
    });
    asio::co_spawn(executor, pump(shared_from_this(), true, std::move(toRemote)), asio::detached);
    asio::co_spawn(executor, pump(shared_from_this(), false, std::move(toClient)), asio::detached);
  }

 private:
  // Static with an owning pointer as a parameter: the coroutine frame then holds the tunnel until
  // the pump ends, even after route() has dropped its own pointer.
  static awaitable<void> pump(std::shared_ptr<Tunnel> self, bool upload, std::string first) {
    tcp::socket& from = upload ? self->client_ : self->remote_;
    tcp::socket& to = upload ? self->remote_ : self->client_;
    bool failed = false;
    // Bytes are counted when they are read, before the other side can see
    // them, so a client that got its data finds it counted.
    if (!first.empty()) {
      self->count(upload, first.size());
      // as_tuple returns I/O errors as values; an exception here would skip the countdown of
      // running_ at the end and leave the connection in the tracker.
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
      failed = static_cast<bool>(ec);
    }
    std::vector<char> buffer(32768);
    while (!failed) {
      auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // Looked at before the error, so bytes that arrive together with one are still passed on.
      if (n > 0) {
        self->count(upload, n);
        auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
        if (writeError) failed = true;
      }
      // An end of stream closes only this direction. A client that sends its request and shuts
      // down its sending side still gets the answer through the other pump.
      if (readError == asio::error::eof) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        // The client may keep its side open and the upload pump would wait on it, so the end of
        // the response is treated like a failure and closes both sockets.
        if (!upload && self->endWithRemote_) failed = true;
        break;
      }
      if (readError) failed = true;
    }
    // Closing both sockets also ends the other pump's pending read or write, so that it reaches
    // its own countdown.
    if (failed) self->close();
    // The pump that finishes last removes the connection from the tracker, so the entry stays
    // while either direction is open.
    if (--self->running_ == 0) {
      self->close();
      self->tracker_.remove(self->tracked_->id);
    }
  }

  void count(bool upload, std::size_t bytes) {
    if (upload) {
      tracker_.countUpload(*tracked_, bytes);
    } else {
      tracker_.countDownload(*tracked_, bytes);
    }
  }

  // May run several times, from either pump and from the tracker; closing a closed socket does
  // nothing, and errors are ignored.
  void close() {
    boost::system::error_code ignored;
    client_.close(ignored);
    remote_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket remote_;
  Tracker& tracker_;
  bool endWithRemote_;
  std::shared_ptr<TrackedConnection> tracked_;
  // Pumps still running. A plain int is enough because both run on the same strand.
  int running_ = 2;
};

// The reason given to the client, which replyFailure turns into a SOCKS reply code or an HTTP
// status.
enum class Failure { Rejected, Unreachable, Refused, General };

// Dial errors reach route() as text, so the text decides. "connection refused" gives Refused and
// later SOCKS code 5; a text matching neither pattern, such as a time-out, gives General and code
// 1.
Failure classify(const std::string& error) {
  if (error.find("no such host") != std::string::npos) return Failure::Unreachable;
  if (error.find("refused") != std::string::npos) return Failure::Refused;
  return Failure::General;
}

// One client from its first byte to the start of the relay.
class Session {
 public:
  // The options are kept by reference and must outlive the session.
  Session(tcp::socket socket, const InboundOptions& options, ProxyContext context)
      : client_(std::move(socket)), in_(client_), options_(options), context_(context) {
    metadata_.inbound = options.tag;
    metadata_.inboundType = options.type;
  }

  awaitable<void> run() {
    boost::system::error_code ec;
    // Fails when the client has already gone; there is nobody to answer, so the session ends
    // without a log line.
    auto peer = client_.remote_endpoint(ec);
    if (ec) co_return;
    metadata_.source = unmapped(peer.address());
    metadata_.sourcePort = peer.port();
    std::string name = fmt::format("inbound/{}[{}]", options_.type, options_.tag);
    logInfo("{}: inbound connection from {}", name, Destination{metadata_.source.to_string(), peer.port()}.str());
    try {
      // Held for the whole try block, so a single deadline covers handshake and routing; the relay
      // runs in coroutines of its own.
      auto watchdog = closeAt(client_, Clock::now() + kHandshakeTime);
      co_await handshake();
      logInfo("{}: inbound connection to {}", name, metadata_.destination.str());
      co_await route();
    } catch (const ProtocolError& e) {
      logError("{}: process connection from {}: {}", name, metadata_.source.to_string(), e.what());
    } catch (const boost::system::system_error& e) {
      logError("{}: process connection from {}: {}", name, metadata_.source.to_string(), goMessage(e.code()));
    }
  }

 private:
  // Decides the form of the replies. HttpForward has no success reply, because the origin's
  // response takes that place.
  enum class Kind { Socks5, HttpConnect, HttpForward };

  // Reads the proxy request into the metadata. A client that is turned away
  // has had its answer and ends with a ProtocolError.
  awaitable<void> handshake() {
    // The byte is only looked at and stays buffered; the chosen handshake reads it again as part
    // of its first message.
    unsigned char first = co_await in_.peek();
    if (first == 0x05) {
      kind_ = Kind::Socks5;
      co_await socks5Handshake();
    } else if (options_.type == "mixed") {
      co_await httpHandshake();
    } else {
      throw ProtocolError(fmt::format("unsupported socks version {}", static_cast<int>(first)));
    }
  }

  // Name and password must match in the same entry. An empty list matches nobody, so callers check
  // first whether users are configured at all.
  bool userMatches(const std::string& user, const std::string& password) const {
    return std::any_of(options_.users.begin(), options_.users.end(),
                       [&](const User& u) { return u.username == user && u.password == password; });
  }

  awaitable<void> socks5Handshake() {
    std::string greeting = co_await in_.readExact(2);
    // The length goes through unsigned char: with a signed char, 200 would turn negative and then
    // into a huge size.
    std::string methods = co_await in_.readExact(static_cast<unsigned char>(greeting[1]));
    // Exactly one method is accepted: 2 (user name and password) with users configured, 0 (none)
    // without. A client offering only 0 to an inbound with users gets 0xff and is dropped.
    bool wantAuth = !options_.users.empty();
    char method = wantAuth ? '\x02' : '\x00';
    if (methods.find(method) == std::string::npos) {
      co_await writeAll(client_, std::string("\x05\xff", 2));
      throw ProtocolError("socks5: no acceptable authentication method");
    }
    co_await writeAll(client_, std::string("\x05", 1) + method);
    if (wantAuth) {
      // The RFC 1929 message: version 1, then name and password, each after a length byte. It is
      // read whole before the check, so the answer follows a complete message.
      std::string version = co_await in_.readExact(1);
      std::string userLength = co_await in_.readExact(1);
      std::string user = co_await in_.readExact(static_cast<unsigned char>(userLength[0]));
      std::string passwordLength = co_await in_.readExact(1);
      std::string password = co_await in_.readExact(static_cast<unsigned char>(passwordLength[0]));
      if (version[0] != 0x01 || !userMatches(user, password)) {
        co_await writeAll(client_, std::string("\x01\x01", 2));
        // The user name may itself be a secret of the caller; it stays out of the log.
        throw ProtocolError("socks5: authentication failed");
      }
      // The length is given because the literal contains a zero byte, which would otherwise end
      // the string after one character.
      co_await writeAll(client_, std::string("\x01\x00", 2));
      metadata_.user = user;
    }
    // Version, command and reserved byte. The address is read before the command is judged, so a
    // refusal also follows a complete request.
    std::string request = co_await in_.readExact(3);
    metadata_.destination = co_await readSocksAddress(in_);
    // Only CONNECT (1) is served; reply code 7 means that the command is not supported.
    if (request[1] != 0x01) {
      co_await writeAll(client_, std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
      throw ProtocolError(fmt::format("socks5: unsupported command {}", static_cast<int>(request[1])));
    }
    noteAddress();
  }

  // Reads up to the blank line. Whatever the client sent beyond it stays in in_, and route()
  // passes it on as the first bytes of the relay.
  awaitable<void> httpHandshake() {
    std::string head = co_await in_.readUntil("\r\n\r\n", kMaxHead);
    auto lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto s1 = requestLine.find(' ');
    auto s2 = requestLine.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) throw ProtocolError("http: malformed request line");
    std::string method = requestLine.substr(0, s1);
    std::string target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    std::string version = requestLine.substr(s2 + 1);

    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
      auto end = head.find("\r\n", at);
      if (end == at || end == std::string::npos) break;
      std::string line = head.substr(at, end - at);
      at = end + 2;
      auto colon = line.find(':');
      // A line without a colon is skipped and so is not forwarded either.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // For a value of blanks only, the search gives npos and the erase empties the string.
      value.erase(0, value.find_first_not_of(" \t"));
      headers.emplace_back(line.substr(0, colon), value);
    }
    // The name must be passed in lower case, since only the stored names are lowered. The first
    // match wins, and a missing header looks the same as an empty one.
    auto header = [&](const std::string& name) -> std::string {
      for (const auto& [k, v] : headers) {
        if (lower(k) == name) return v;
      }
      return "";
    };

    if (!options_.users.empty()) {
      std::string credentials = header("proxy-authorization");
      std::optional<std::string> decoded;
      if (lower(credentials.substr(0, 6)) == "basic ") decoded = base64Decode(credentials.substr(6));
      // Stays npos when the header is missing, has another scheme or does not decode, so the next
      // test fails before touching decoded. The first colon splits: "u:a:b" is user "u" with
      // password "a:b".
      auto colon = decoded ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos || !userMatches(decoded->substr(0, colon), decoded->substr(colon + 1))) {
        co_await writeAll(client_,
                          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
        throw ProtocolError("http: authentication failed");
      }
      metadata_.user = decoded->substr(0, colon);
    }

    if (method == "CONNECT") {
      auto destination = parseHostPort(target);
      if (!destination) {
        co_await writeAll(client_, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        throw ProtocolError("http: bad CONNECT target " + target);
      }
      kind_ = Kind::HttpConnect;
      metadata_.destination = *destination;
      noteAddress();
      co_return;
    }

    // An absolute-form request: forward it with an origin-form target and
    // without the proxy's own headers; one request per connection.
    if (!lower(target).starts_with("http://")) {
      co_await writeAll(client_, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      throw ProtocolError("http: not a proxy request: " + target);
    }
    std::string rest = target.substr(7);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (auto atSign = authority.rfind('@'); atSign != std::string::npos) authority.erase(0, atSign + 1);
    auto destination = parseHostPort(authority);
    // A target without a port gets the HTTP default: "example.org" is tried again as
    // "example.org:80".
    if (!destination) destination = parseHostPort(authority + ":80");
    if (!destination || destination->host.empty()) {
      co_await writeAll(client_, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      throw ProtocolError("http: bad request target " + target);
    }
    kind_ = Kind::HttpForward;
    metadata_.destination = *destination;
    noteAddress();
    std::string forwarded = fmt::format("{} {} {}\r\n", method, path, version);
    for (const auto& [k, v] : headers) {
      std::string name = lower(k);
      // Connection headers concern only the hop to this proxy, and the "proxy-" prefix covers
      // Proxy-Authorization, which keeps the inbound's credentials from the origin.
      if (name.starts_with("proxy-") || name == "connection" || name == "keep-alive") continue;
      forwarded += k + ": " + v + "\r\n";
    }
    // Makes the origin close after one response, which the tunnel takes as the sign to close the
    // client.
    forwarded += "Connection: close\r\n\r\n";
    forwardedHead_ = std::move(forwarded);
  }

  // A literal address is stored in its unmapped text form and also as the known address. A host
  // name only sets ec and leaves both fields as they are.
  void noteAddress() {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(metadata_.destination.host, ec);
    if (!ec) {
      metadata_.destination.host = unmapped(address).to_string();
      metadata_.addresses = {unmapped(address)};
    }
  }

  // The sniff action: the client sends its first bytes only after a success
  // reply, so the reply goes out first, as the core does it.
  awaitable<void> sniff(Metadata& metadata) {
    // A view into forwardedHead_ or the buffer of in_; it is used before any further read could
    // change them.
    std::string_view data;
    if (kind_ == Kind::HttpForward) {
      data = forwardedHead_;
    } else {
      co_await replySuccess();
      // Bytes the client sent right behind its handshake are used at once, without waiting.
      if (in_.buffered().empty()) {
        // Cancels the read instead of closing the socket, which the relay still needs when the
        // client stays silent.
        Watchdog wait(client_.get_executor(), Clock::now() + kSniffTime, [this] {
          boost::system::error_code ignored;
          client_.cancel(ignored);
        });
        co_await in_.fill();
      }
      data = in_.buffered();
    }
    if (auto found = sniffProtocol(data)) {
      metadata.protocol = found->protocol;
      if (!found->host.empty()) metadata.sniffedHost = lower(found->host);
    }
  }

  awaitable<void> route() {
    // Given to the router instead of being called here, so sniffing and its early reply happen
    // only if the router asks for them.
    Sniff sniffer = [this](Metadata& m) { return sniff(m); };
    Decision decision = co_await context_.router->decide(metadata_, sniffer);
    // Everything but a route ends here, hijacked DNS included, and the client gets the same answer
    // as for a rejection.
    if (decision.kind != Decision::Kind::Route) {
      logInfo("router: {} connection to {} ({})", decision.kind == Decision::Kind::Reject ? "rejected" : "dns-hijacked",
              metadata_.destination.str(), decision.rule);
      co_await replyFailure(Failure::Rejected);
      co_return;
    }
    const Outbound* outbound = context_.outbounds->find(decision.outbound);
    // A copy: dialling may replace the host, while metadata_ keeps the requested name for the log
    // and the tracker.
    Destination target = metadata_.destination;
    // A name that a resolve action turned into addresses is dialled by address.
    if (!target.isAddress() && !metadata_.addresses.empty()) target.host = metadata_.addresses.front().to_string();
    std::optional<Stream> remote;
    // Keeps the failure past the catch blocks, because co_await is not allowed inside a handler
    // and the reply has to be awaited.
    std::string error;
    try {
      remote = co_await context_.outbounds->dial(decision.outbound, target, Clock::now() + kDialTime);
    } catch (const DialError& e) {
      error = e.what();
    } catch (const boost::system::system_error& e) {
      error = goMessage(e.code());
    }
    if (!remote) {
      logError("connection: open connection to {} using {}: {}", metadata_.destination.str(), outbound->name(), error);
      co_await replyFailure(classify(error));
      co_return;
    }
    // Sent only once the remote is connected, unless sniffing has already answered.
    co_await replySuccess();
    // The rebuilt head goes first, then what the client sent after its own head, such as the start
    // of a request body. This must be collected before client_ is moved away.
    std::string toRemote = kind_ == Kind::HttpForward ? forwardedHead_ : "";
    toRemote += in_.buffered();
    auto tunnel = std::make_shared<Tunnel>(std::move(client_), std::move(remote->socket), *context_.tracker,
                                           kind_ == Kind::HttpForward);
    tunnel->start(metadata_, context_.outbounds->chain(decision.outbound), decision.rule, std::move(toRemote),
                  std::move(remote->pending));
  }

  // The SOCKS reply is version, code 0, reserved byte, address type 1 (IPv4), then four address
  // and two port bytes, all zero.
  awaitable<void> replySuccess() {
    if (replied_) co_return;
    replied_ = true;
    if (kind_ == Kind::Socks5) {
      co_await writeAll(client_, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    } else if (kind_ == Kind::HttpConnect) {
      co_await writeAll(client_, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
  }

  awaitable<void> replyFailure(Failure failure) {
    if (replied_) co_return;  // the client learns it from the closed connection
    replied_ = true;
    boost::system::error_code ignored;
    if (kind_ == Kind::Socks5) {
      // SOCKS codes: 2 not allowed by the rules, 4 host unreachable, 5 connection refused, 1
      // general failure.
      char code = failure == Failure::Rejected      ? '\x02'
                  : failure == Failure::Unreachable ? '\x04'
                  : failure == Failure::Refused     ? '\x05'
                                                    : '\x01';
      std::string reply = std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8);
      // A write error is ignored here: the caller has already logged the failure, and the client
      // may be gone.
      co_await asio::async_write(client_, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ignored));
    } else {
      std::string reply = failure == Failure::Rejected
                              ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                              : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(client_, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Must stay declared before in_, which is constructed from it.
  tcp::socket client_;
  BufferedSocket in_;
  const InboundOptions& options_;
  ProxyContext context_;
  Metadata metadata_;
  Kind kind_ = Kind::HttpConnect;
  // Filled only for HttpForward; it is both what gets sniffed and what is sent to the origin.
  std::string forwardedHead_;
  bool replied_ = false;
};

// Keeps the Session in this coroutine's frame while run() uses it. At the end its destructor
// closes the client, unless the tunnel has taken the socket.
awaitable<void> serveClient(tcp::socket socket, const InboundOptions& options, ProxyContext context) {
  Session session(std::move(socket), options, context);
  co_await session.run();
}

}  // namespace

std::string Inbound::name() const { return fmt::format("inbound/{}[{}]", options_.type, options_.tag); }

std::expected<std::unique_ptr<Inbound>, std::string> Inbound::listen(asio::io_context& io, InboundOptions options,
                                                                     ProxyContext context) {
  // Uses new because the constructor is private and out of reach for std::make_unique.
  std::unique_ptr<Inbound> inbound(new Inbound(io, std::move(options), context));
  std::string listen = inbound->options_.listen;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::address_v4::loopback();
  if (!listen.empty() && listen != "localhost") {
    auto parsed = asio::ip::make_address(listen, ec);
    if (!ec && isLoopback(parsed)) {
      address = parsed;
    } else {
      logWarn("{}: listening on 127.0.0.1 instead of {}: the stand-in stays on loopback", inbound->name(), listen);
    }
  }
  tcp::endpoint endpoint(address, inbound->options_.port);
  std::string where = fmt::format("start {}: listen tcp {}", inbound->name(),
                                  Destination{address.to_string(), inbound->options_.port}.str());
  auto bound = bindListener(inbound->acceptor_, endpoint, where);
  if (!bound) return std::unexpected(bound.error());
  // With port 0 the system picks the port while binding, so start() has to log the bound endpoint
  // and not the configured one.
  inbound->endpoint_ = *bound;
  return inbound;
}

// Call after listen() has succeeded. The line is logged before accepting starts, so it precedes
// those of the clients.
void Inbound::start() {
  logInfo("{}: tcp server started at {}", name(), Destination{endpoint_.address().to_string(), endpoint_.port()}.str());
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

void Inbound::stop() { closeListener(acceptor_); }

awaitable<void> Inbound::acceptLoop() {
  return acceptClients(io_, acceptor_, [this](tcp::socket socket) {
    auto executor = socket.get_executor();
    // Spawned apart from the loop, so a slow handshake does not hold up the next accept. The
    // session refers to options_, so the inbound must outlive its clients.
    asio::co_spawn(executor, serveClient(std::move(socket), options_, context_), asio::detached);
  });
}

}  // namespace standin

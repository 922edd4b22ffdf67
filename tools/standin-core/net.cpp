/*
 * Turns host and port text into addresses, opens listening and outgoing TCP sockets under
 * deadlines, and reads and writes the small protocol heads that come before a payload. An outgoing
 * connection goes from connectTcp to the process-wide NameTable for addresses, then to an
 * asynchronous connect that a Watchdog cuts short by closing the socket. Protocol readers pull
 * bytes through BufferedSocket, whose fill does the network reads, and bytes beyond the head stay
 * buffered. The name table has no lock, so it must be configured before lookups begin.
 */
#include "net.h"

#include <charconv>

#include <fmt/format.h>

namespace standin {

std::string goMessage(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool Destination::isAddress() const {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string Destination::str() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<Destination> parseHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For [::1]:443 the closing mark is found at index 4, so the host is the 3 characters from
    // index 1 and the port text starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // 80x. A sign or an empty port fails too, and 65536 parses but exceeds the range. An empty host
  // passes.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return Destination{std::string(host), static_cast<std::uint16_t>(value)};
}

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool isLoopback(const asio::ip::address& address) { return unmapped(address).is_loopback(); }

NameTable& NameTable::get() {
  static NameTable table;
  return table;
}

void NameTable::configure(std::map<std::string, std::string> hosts, std::string failHost) {
  hosts_ = std::move(hosts);
  failHost_ = std::move(failHost);
}

// Tries the sources in a fixed order: literal, forced failure, table, then localhost. A literal
// therefore succeeds even if it equals the failing host, and a table entry for localhost overrides
// the built-in loopback address. A success holds exactly one address.
std::expected<std::vector<asio::ip::address>, std::string> NameTable::lookup(const std::string& host) const {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector{unmapped(literal)};
  auto notFound = std::unexpected(fmt::format("lookup {}: no such host", host));
  if (host == failHost_) return notFound;
  if (auto it = hosts_.find(host); it != hosts_.end()) {
    auto address = asio::ip::make_address(it->second, ec);
    if (!ec) return std::vector{unmapped(address)};
    return notFound;
  }
  if (host == "localhost") return std::vector{asio::ip::address(asio::ip::address_v4::loopback())};
  return notFound;
}

Watchdog::Watchdog(const asio::any_io_executor& executor, Deadline deadline, std::function<void()> onExpire)
    : timer_(executor, deadline), state_(std::make_shared<State>()) {
  // The handler shares ownership of the state, so it can still run after the Watchdog is gone and
  // read armed without touching freed memory.
  timer_.async_wait([state = state_, onExpire = std::move(onExpire)](boost::system::error_code ec) {
    if (ec || !state->armed) return;
    state->fired = true;
    onExpire();
  });
}

// Cancelling alone is not enough: if the timer has already expired, its handler may be queued with
// a success code, and only the cleared flag then keeps onExpire from running.
Watchdog::~Watchdog() {
  state_->armed = false;
  timer_.cancel();
}

// Holds the socket by reference, so the socket must stay in place and outlive the result.
// connectTcp declares the watchdog after the socket, which destroys the watchdog first.
Watchdog closeAt(tcp::socket& socket, Deadline deadline) {
  return Watchdog(socket.get_executor(), deadline, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
}

std::expected<tcp::endpoint, std::string> bindListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                                       const std::string& label) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", label, goMessage(ec)));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(fmt::format("{}: bind: {}", label, goMessage(ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", label, goMessage(ec)));
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", label, goMessage(ec)));
  return local;
}

awaitable<void> acceptClients(asio::io_context& io, tcp::acceptor& acceptor, std::function<void(tcp::socket)> serve) {
  for (;;) {
    // The strand is made before the accept so that the new socket is created on it; work for one
    // client is then serialized while different clients can run in parallel.
    asio::any_io_executor strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // The is_open test also catches an accept that completed just before the close; that socket is
    // dropped instead of being served.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    serve(std::move(socket));
  }
}

// Posting keeps the close from racing a pending accept. The acceptor is captured by reference and
// must live until the posted call has run.
void closeListener(tcp::acceptor& acceptor) {
  asio::post(acceptor.get_executor(), [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
}

awaitable<tcp::socket> connectTcp(Destination destination, Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto addresses = NameTable::get().lookup(destination.host);
  if (!addresses) throw DialError("dial tcp: " + addresses.error());
  std::string failure;
  for (const auto& address : *addresses) {
    tcp::endpoint endpoint(address, destination.port);
    tcp::socket socket(executor);
    // Each attempt gets at most 5 seconds, and less if the overall deadline is nearer: with 2
    // seconds left the socket is closed after 2.
    auto watchdog = closeAt(socket, std::min(deadline, Clock::now() + std::chrono::seconds(5)));
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return socket;
    }
    std::string where = Destination{address.to_string(), destination.port}.str();
    // The watchdog's close makes the connect fail as cancelled, so fired tells a timeout from a
    // real connect error. failure keeps only the last attempt's text.
    failure = watchdog.fired() ? fmt::format("dial tcp {}: i/o timeout", where)
                               : fmt::format("dial tcp {}: connect: {}", where, goMessage(ec));
  }
  throw DialError(failure);
}

// GCC 12 miscompiles a co_await inside a condition (the coroutine traps on
// resumption), so every await here stands in a statement of its own.
awaitable<bool> BufferedSocket::fill() {
  char chunk[16384];
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  buffer_.append(chunk, n);
  // An end of stream gives zero bytes with an error set and so false; bytes that did arrive count
  // as success.
  co_return n > 0 || !ec;
}

awaitable<std::string> BufferedSocket::readExact(std::size_t n) {
  while (buffer_.size() < n) {
    bool more = co_await fill();
    if (!more) throw ProtocolError("unexpected end of stream");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  co_return out;
}

awaitable<std::string> BufferedSocket::readUntil(std::string_view delimiter, std::size_t max) {
  for (;;) {
    auto at = buffer_.find(delimiter);
    // max counts the delimiter: with max 65536 and a 4-byte delimiter, the match must start at
    // offset 65532 or earlier. A later match falls through to the length error.
    if (at != std::string::npos && at + delimiter.size() <= max) {
      std::string out = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      co_return out;
    }
    if (buffer_.size() >= max) throw ProtocolError("header too long");
    bool more = co_await fill();
    if (!more) throw ProtocolError("unexpected end of stream");
  }
}

awaitable<unsigned char> BufferedSocket::peek() {
  while (buffer_.empty()) {
    bool more = co_await fill();
    if (!more) throw ProtocolError("unexpected end of stream");
  }
  co_return static_cast<unsigned char>(buffer_[0]);
}

awaitable<void> writeAll(tcp::socket& socket, std::string data) {
  co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
}

std::string encodeSocksAddress(const Destination& destination) {
  std::string out;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(destination.host, ec);
  if (!ec && address.is_v4()) {
    out += '\x01';
    auto bytes = address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!ec && address.is_v6()) {
    out += '\x04';
    auto bytes = address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    out += '\x03';
    out += static_cast<char>(std::min<std::size_t>(destination.host.size(), 255));
    out += destination.host.substr(0, 255);
  }
  out += static_cast<char>(destination.port >> 8);
  out += static_cast<char>(destination.port & 0xff);
  return out;
}

awaitable<Destination> readSocksAddress(BufferedSocket& in) {
  std::string type = co_await in.readExact(1);
  Destination destination;
  switch (type[0]) {
    case 0x01: {
      std::string raw = co_await in.readExact(4);
      asio::ip::address_v4::bytes_type bytes;
      std::copy(raw.begin(), raw.end(), bytes.begin());
      destination.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case 0x04: {
      std::string raw = co_await in.readExact(16);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(raw.begin(), raw.end(), bytes.begin());
      destination.host = unmapped(asio::ip::address_v6(bytes)).to_string();
      break;
    }
    case 0x03: {
      std::string length = co_await in.readExact(1);
      destination.host = co_await in.readExact(static_cast<unsigned char>(length[0]));
      break;
    }
    default: throw ProtocolError(fmt::format("unknown address type {}", static_cast<int>(type[0])));
  }
  std::string port = co_await in.readExact(2);
  destination.port =
      static_cast<std::uint16_t>((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
  co_return destination;
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits within the text: %2F gives 2*16+15 = 47, a slash. A broken
    // one such as %zz is copied through unchanged.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view data) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 < data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
    i += 3;
  }
  if (i + 1 == data.size()) {
    // One byte left over: M is 77, so v is 0x4D0000, the indexes are 19 and 16, and the output is
    // TQ==.
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kBase64.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    // value collects 6 bits per character and a byte goes out whenever 8 are waiting: TQ gives
    // 19*64+16 = 1232, and shifting off the low 4 bits yields 77, or M. Bits left at the end are
    // discarded.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace standin

#pragma once
// Networking pieces shared by the inbounds, the outbounds and the control
// interface: destinations, the name table, dialing with a deadline, buffered
// reads and SOCKS address encoding.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

namespace standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T>
using awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A failed dial or handshake; the text is what the log line shows.
struct DialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A client that does not speak the protocol it started with.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a connection goes: a host name or an address literal, and a port.
struct Destination {
  std::string host;
  std::uint16_t port = 0;

  bool isAddress() const;
  // "host:port", with brackets around an IPv6 address.
  std::string str() const;
};

// An error's text as Go writes it: lower case first ("connection refused").
std::string goMessage(const boost::system::error_code& ec);

// Reads "host:port" or "[v6]:port"; the port must be 0..65535.
std::optional<Destination> parseHostPort(std::string_view text);

// Address text without an IPv4-mapped IPv6 wrapper ("::ffff:1.2.3.4" reads
// as 1.2.3.4), so address rules see one form.
asio::ip::address unmapped(const asio::ip::address& address);

bool isLoopback(const asio::ip::address& address);

// The stand-in never asks the system's resolver, so no test can reach a name
// outside the machine: it knows address literals, "localhost" and the table
// from STANDIN_HOSTS. Any other name fails like a failed DNS look-up.
class NameTable {
 public:
  static NameTable& get();
  void configure(std::map<std::string, std::string> hosts, std::string failHost);
  // The addresses of a host, or the error text "lookup <host>: no such host".
  std::expected<std::vector<asio::ip::address>, std::string> lookup(const std::string& host) const;

 private:
  std::map<std::string, std::string> hosts_;
  std::string failHost_;
};

// Calls a function at a deadline unless it is destroyed first. Both run on the
// executor of the calling coroutine (a strand), so the function never races
// the operation it guards.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, Deadline deadline, std::function<void()> onExpire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Closes a socket when the deadline passes.
Watchdog closeAt(tcp::socket& socket, Deadline deadline);

// Opens, binds and listens; the error text reads "<label>: bind: <reason>".
std::expected<tcp::endpoint, std::string> bindListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                                       const std::string& label);

// Accepts until the acceptor is closed, handing each client, on a strand of
// its own for all of its sockets and timers, to serve.
awaitable<void> acceptClients(asio::io_context& io, tcp::acceptor& acceptor, std::function<void(tcp::socket)> serve);

// Closes the acceptor on its own executor, which ends acceptClients.
void closeListener(tcp::acceptor& acceptor);

// Opens a TCP connection to the destination directly, trying each address of
// the host in turn. Throws DialError with Go-like texts
// ("dial tcp 127.0.0.1:1: connect: Connection refused",
// "dial tcp: lookup example.com: no such host").
awaitable<tcp::socket> connectTcp(Destination destination, Deadline deadline);

// Reads from a socket through a buffer, for the protocol heads; what is left in
// the buffer afterwards belongs to the payload.
class BufferedSocket {
 public:
  explicit BufferedSocket(tcp::socket& socket, std::string buffered = {})
      : socket_(socket), buffer_(std::move(buffered)) {}

  // Exactly n bytes; throws ProtocolError on an early end.
  awaitable<std::string> readExact(std::size_t n);
  // Up to and including the delimiter; throws ProtocolError when the
  // delimiter does not come within max bytes or the stream ends.
  awaitable<std::string> readUntil(std::string_view delimiter, std::size_t max);
  // The first byte without consuming it.
  awaitable<unsigned char> peek();
  // Reads once more into the buffer; false at the end of the stream or on an
  // error (also when the read was cancelled).
  awaitable<bool> fill();

  std::string& buffered() { return buffer_; }
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket& socket_;
  std::string buffer_;
};

// Takes the data by value so it lives in the coroutine frame while the write
// is pending, whatever the caller passed.
awaitable<void> writeAll(tcp::socket& socket, std::string data);

// SOCKS5 address (ATYP, address, port) as the SOCKS5 and Shadowsocks
// protocols write it.
std::string encodeSocksAddress(const Destination& destination);
// Reads one from the buffered socket.
awaitable<Destination> readSocksAddress(BufferedSocket& in);

// Percent-decoding as URL paths and queries use it; plusIsSpace for queries.
std::string percentDecode(std::string_view text, bool plusIsSpace);

std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace standin

/*
 * Runs a small DNS responder on loopback, with UDP and TCP sharing one port and one answer
 * builder. The constructor binds the sockets, queues the first receive and accept, and then starts
 * the thread that runs every handler. Each UDP or TCP handler passes the raw query to reply, which
 * looks the name up in a guarded table that the test fills from its own thread. The truncate flag
 * and the query counters are atomics for the same reason.
 */
#include "testing/dns_server.h"

#include <atomic>
#include <cctype>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/guarded.h"

namespace corvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The first question's name and the end of the question section; empty
// name on anything unexpected (compression is not used in queries).
std::string questionName(const std::string& q, std::size_t& end) {
  // Walks the length-prefixed labels after the 12-byte header. For the bytes 1 'a' 2 'b' 'c' 0, at
  // goes 12, 14, 17, the name is "a.bc" and end is 17 + 1 + 4 = 22.
  std::string name;
  std::size_t at = 12;
  while (at < q.size()) {
    const auto len = static_cast<unsigned char>(q[at]);
    if (len == 0) {
      // Past the closing zero byte come two bytes of type and two of class. A query cut short
      // before their end counts as unreadable.
      end = at + 1 + 4;
      return end <= q.size() ? name : std::string();
    }
    // A label holds at most 63 bytes; larger values have the top bits that mark compression
    // pointers.
    if (len > 63 || at + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    // Lower case, so that a query in mixed case still finds its entry in the table.
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
    at += 1 + len;
  }
  return {};
}

}  // namespace

struct DnsServer::Impl {
  asio::io_context io;
  udp::socket udpSock{io};
  tcp::acceptor acceptor{io};
  // One buffer and one sender address are enough, because the next receive starts only after the
  // current query has been copied and answered.
  std::array<char, 1500> buf{};
  udp::endpoint from;
  common::Guarded<std::map<std::string, std::vector<std::array<std::uint8_t, 4>>>> names;
  std::atomic<bool> truncate{false};
  std::atomic<int> udpCount{0}, tcpCount{0};
  std::thread thread;

  // Builds the whole answer message without the TCP length prefix. An empty result means that the
  // query could not be read.
  std::string reply(const std::string& q, bool overUdp) {
    std::size_t end = 0;
    const std::string name = questionName(q, end);
    if (name.empty() || end == 0) return {};
    std::vector<std::array<std::uint8_t, 4>> found;
    bool known = false;
    {
      // The addresses are copied out so that the table's lock is released before the message is
      // built.
      auto all = names.read();
      auto it = all->find(name);
      if (it != all->end()) {
        known = true;
        found = it->second;
      }
    }
    // Starting from the query's own bytes keeps its id and question. Whatever followed the
    // question is cut off, which is why the authority and additional counts are zeroed below.
    std::string out = q.substr(0, end);
    const bool tc = overUdp && truncate.load();
    out[2] = static_cast<char>(0x81 | (tc ? 0x02 : 0));  // response, recursion desired
    // A name registered with no addresses gives a successful answer without records; only an
    // unregistered name gives code 3.
    out[3] = static_cast<char>(0x80 | (known ? 0 : 3));  // recursion available, NXDOMAIN
    const std::size_t count = tc ? 0 : found.size();
    out[6] = static_cast<char>(count >> 8);
    out[7] = static_cast<char>(count & 0xFF);
    out[8] = out[9] = out[10] = out[11] = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // One record: a pointer to the name at offset 12, type A, class IN, a lifetime of 0x3C = 60
      // seconds and a data length of 4. The explicit length 12 is needed because the literal
      // contains zero bytes.
      out += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
      for (auto b : found[i]) out += static_cast<char>(b);
    }
    return out;
  }

  void receive() {
    udpSock.async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      ++udpCount;
      // Shared with the send handler, since the bytes must outlive this function until the send
      // completes.
      auto out = std::make_shared<std::string>(reply(std::string(buf.data(), n), true));
      if (!out->empty()) {
        udpSock.async_send_to(asio::buffer(*out), from, [out](const boost::system::error_code&, std::size_t) {});
      }
      receive();
    });
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      serve(std::make_shared<tcp::socket>(std::move(s)));
      accept();
    });
  }

  // Handles one query per connection. Over TCP a message follows its length in two bytes, high
  // byte first: 0x01 0x2C means 300 bytes. The handlers share ownership of the socket, which
  // closes when the last of them is gone.
  void serve(std::shared_ptr<tcp::socket> s) {
    auto len = std::make_shared<std::array<unsigned char, 2>>();
    asio::async_read(*s, asio::buffer(*len), [this, s, len](const boost::system::error_code& ec, std::size_t) {
      if (ec) return;
      auto q = std::make_shared<std::string>((std::size_t{(*len)[0]} << 8) | (*len)[1], '\0');
      asio::async_read(*s, asio::buffer(*q), [this, s, q](const boost::system::error_code& ec, std::size_t) {
        if (ec) return;
        ++tcpCount;
        const std::string body = reply(*q, false);
        auto out = std::make_shared<std::string>();
        *out += static_cast<char>(body.size() >> 8);
        *out += static_cast<char>(body.size() & 0xFF);
        *out += body;
        asio::async_write(*s, asio::buffer(*out), [s, out](const boost::system::error_code&, std::size_t) {});
      });
    });
  }
};

DnsServer::DnsServer() : impl_(std::make_unique<Impl>()) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // One port for both transports: take a free UDP port, then the same for TCP.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Only the TCP bind reports through ec, as the UDP port may be taken for TCP; the other calls
    // throw. Each new round replaces both sockets, which closes the old ones.
    boost::system::error_code ec;
    impl_->udpSock = udp::socket(impl_->io);
    impl_->udpSock.open(udp::v4());
    impl_->udpSock.bind(udp::endpoint(loopback, 0));
    const auto port = impl_->udpSock.local_endpoint().port();
    impl_->acceptor = tcp::acceptor(impl_->io);
    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(tcp::endpoint(loopback, port), ec);
    if (!ec) break;
  }
  impl_->acceptor.listen();
  // Both are queued before the thread starts, because run() returns at once when there is no work.
  impl_->receive();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

DnsServer::~DnsServer() {
  // The pending receive and accept would keep run() going, so the loop is stopped before the join.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t DnsServer::port() const { return impl_->udpSock.local_endpoint().port(); }

// Replaces any earlier list for the name, and queries handled afterwards see the new one.
void DnsServer::answer(const std::string& name, std::vector<std::array<std::uint8_t, 4>> addresses) {
  (*impl_->names.write())[name] = std::move(addresses);
}

void DnsServer::truncateUdp(bool on) { impl_->truncate.store(on); }
int DnsServer::udpQueries() const { return impl_->udpCount.load(); }
int DnsServer::tcpQueries() const { return impl_->tcpCount.load(); }

}  // namespace corvane::testing

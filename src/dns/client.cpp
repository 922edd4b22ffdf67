/*
 * Resolves host names to IPv4 addresses by asking one DNS server over UDP or TCP, or through the
 * system resolver when the server text cannot be read as such a server. resolveIPv4 parses the
 * text and hands over to lookupIPv4, which turns the server into an address, builds one query and
 * sends it through askUdp or askTcp; a truncated UDP answer is asked for again over TCP. Calls
 * block: each exchange runs its socket callbacks on the calling thread, in an io_context of its
 * own.
 */
#include "dns/client.h"

#include <array>
#include <chrono>
#include <random>
#include <stop_token>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/text.h"
#include "dns/message.h"

namespace corvane::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::uint16_t randomId() {
  // Seeded once per thread, so concurrent lookups share no generator state and need no lock.
  static thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint16_t>(gen());
}

common::Error timeoutError(std::string_view name) {
  return common::Error("dns: lookup " + std::string(name) + ": i/o timeout");
}

// One exchange on an io_context of its own: ended by the limit, the stop
// token or its own completion.
class Exchange {
 public:
  // The limit counts from construction, not from run, so opening the socket already uses it up.
  Exchange(common::Duration limit, std::stop_token stop)
      : timer_(io_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)), stop_(std::move(stop)) {}

  asio::io_context& io() { return io_; }

  // Runs until done() or the end; false when the limit or the stop came
  // first.
  bool run(const std::function<void()>& cancel) {
    cancel_ = cancel;
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // An error here means that finish cancelled the timer; a plain expiry is the limit running
      // out.
      if (!ec) finish(false);
    });
    // A stop may be requested on another thread, so the callback only posts: finish then runs on
    // the thread inside run, and ended_ and ok_ need no lock. If the stop was requested earlier,
    // the callback runs right here and the posted call is handled once the loop starts.
    std::stop_callback onStop(stop_, [this] { asio::post(io_, [this] { finish(false); }); });
    // Returns when no work is left, so the handlers of aborted operations still run in here. That
    // is why askUdp and askTcp can let their handlers capture locals by reference.
    io_.run();
    return ok_;
  }

  // Ends the exchange with its outcome.
  void finish(bool ok) {
    // The first outcome wins: an expiry and a reply can both be queued, and the later one must not
    // change ok_.
    if (ended_) return;
    ended_ = true;
    ok_ = ok;
    // Cancelling the timer and closing the socket through cancel_ takes the pending work from io_;
    // otherwise run would go on until the limit.
    timer_.cancel();
    if (cancel_) cancel_();
  }
  bool ended() const { return ended_; }

 private:
  asio::io_context io_;
  asio::steady_timer timer_;
  std::stop_token stop_;
  std::function<void()> cancel_;
  bool ended_ = false;
  bool ok_ = false;
};

// Whether the message answers the query: a response with the id and the
// name asked.
bool answers(const Response& r, std::uint16_t id, std::string_view name) {
  return r.isResponse && r.id == id && r.question == name;
}

// Lower case without one trailing dot, "Example.COM." becoming "example.com", because answers
// compares names exactly.
std::string canonical(std::string_view name) {
  std::string out = common::toLower(name);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

common::Result<Response> askUdp(const asio::ip::address& addr, std::uint16_t port, const std::string& query,
                                std::uint16_t id, std::string_view name, common::Duration limit, std::stop_token stop) {
  Exchange ex(limit, std::move(stop));
  udp::socket sock(ex.io());
  const udp::endpoint server(addr, port);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (ec) return common::fail("dns: " + ec.message());
  std::array<char, 4096> buf{};
  udp::endpoint from;
  std::optional<common::Result<Response>> out;
  std::function<void()> receive = [&] {
    sock.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& e, std::size_t n) {
      if (ex.ended()) return;
      if (e) {
        out = common::fail("dns: " + e.message());
        // True means that the exchange ended by itself, not that it succeeded: the error travels
        // in out, while false stands for the limit or a stop.
        ex.finish(true);
        return;
      }
      // Datagrams from elsewhere or for another query are not the answer.
      if (from == server) {
        auto r = parseResponse(std::string_view(buf.data(), n));
        if (r && answers(*r, id, name)) {
          out = std::move(r);
          ex.finish(true);
          return;
        }
      }
      // Anything unfit, including a datagram that does not parse, is dropped and the wait goes on,
      // so a stray packet cannot end the lookup; the limit still bounds it.
      receive();
    });
  };
  sock.async_send_to(asio::buffer(query), server, [&](const boost::system::error_code& e, std::size_t) {
    if (ex.ended()) return;
    if (e) {
      out = common::fail("dns: " + e.message());
      ex.finish(true);
      return;
    }
    receive();
  });
  if (!ex.run([&] { sock.close(ec); }) || !out) return common::fail(timeoutError(name));
  return std::move(*out);
}

common::Result<Response> askTcp(const asio::ip::address& addr, std::uint16_t port, const std::string& query,
                                std::uint16_t id, std::string_view name, common::Duration limit, std::stop_token stop) {
  Exchange ex(limit, std::move(stop));
  tcp::socket sock(ex.io());
  std::string framed;
  // DNS over TCP puts a two-byte length, high byte first, before the message: 300 bytes give 1 and
  // 44.
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xFF);
  framed += query;
  std::array<unsigned char, 2> len{};
  std::string body;
  std::optional<common::Result<Response>> out;
  const auto failed = [&](const boost::system::error_code& e) {
    out = common::fail("dns: " + e.message());
    ex.finish(true);
  };
  sock.async_connect(tcp::endpoint(addr, port), [&](const boost::system::error_code& e) {
    if (ex.ended()) return;
    if (e) return failed(e);
    asio::async_write(sock, asio::buffer(framed), [&](const boost::system::error_code& e, std::size_t) {
      if (ex.ended()) return;
      if (e) return failed(e);
      asio::async_read(sock, asio::buffer(len), [&](const boost::system::error_code& e, std::size_t) {
        if (ex.ended()) return;
        if (e) return failed(e);
        // The reverse of the framing above: 1 and 44 give 256 + 44 = 300. The body must have its
        // full size before the read, which fills exactly the buffer it is given.
        body.resize((std::size_t{len[0]} << 8) | len[1]);
        asio::async_read(sock, asio::buffer(body), [&](const boost::system::error_code& e, std::size_t) {
          if (ex.ended()) return;
          if (e) return failed(e);
          auto r = parseResponse(body);
          // Unlike over UDP, a mismatch ends the exchange, since this connection carries a single
          // reply.
          if (r && !answers(*r, id, name)) r = common::fail("dns: the answer does not match the query");
          out = std::move(r);
          ex.finish(true);
        });
      });
    });
  });
  boost::system::error_code ignored;
  if (!ex.run([&] { sock.close(ignored); }) || !out) return common::fail(timeoutError(name));
  return std::move(*out);
}

std::vector<common::IpAddr> addresses(const Response& r) {
  std::vector<common::IpAddr> out;
  out.reserve(r.a.size());
  for (const auto& a : r.a) out.push_back(common::IpAddr::v4(a));
  return out;
}

}  // namespace

std::optional<Server> parseServer(std::string_view text) {
  const std::string t(common::trimSpace(text));
  const std::string low = common::toLower(t);
  if (t.empty() || low == "local" || low == "dhcp") return std::nullopt;
  Server out;
  // Prefixes are tested on the lower-case copy but cut from t, so the host keeps its spelling.
  std::string_view rest = t;
  if (low.starts_with("udp://")) {
    rest.remove_prefix(6);
  } else if (low.starts_with("tcp://")) {
    rest.remove_prefix(6);
    out.tcp = true;
  } else if (t.find("://") != std::string::npos) {
    return std::nullopt;
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (auto hp = common::splitHostPort(rest)) {
    // Decimal and at most 16 bits: 65535 passes, while 65536 and 0 make the whole text unusable.
    const auto port = common::parseUint(hp->port, 10, 16);
    if (!port.ok() || port.value == 0) return std::nullopt;
    out.host = hp->host;
    out.port = static_cast<std::uint16_t>(port.value);
  } else {
    std::string_view host = rest;
    // Without a port, Server's default stays, and "[::1]" becomes "::1", the form make_address
    // reads.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    out.host = std::string(host);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

common::Result<std::vector<common::IpAddr>> lookupIPv4(const Server& server, std::string_view name,
                                                       common::Duration limit, std::stop_token stop) {
  // Taken before the server's own name is resolved, so that this time counts against the limit
  // too.
  const auto start = std::chrono::steady_clock::now();
  asio::ip::address addr;
  boost::system::error_code ec;
  addr = asio::ip::make_address(server.host, ec);
  if (ec) {
    // A server given by its name.
    auto found = systemLookupIPv4(server.host, limit, stop);
    if (!found) return common::fail(found.error());
    if (found->empty()) return common::fail("dns: no address for the server " + server.host);
    addr = asio::ip::make_address(found->front().toString(), ec);
    if (ec) return common::fail("dns: " + ec.message());
  }
  const std::string qname = canonical(name);
  const std::uint16_t id = randomId();
  auto query = buildQuery(id, qname);
  if (!query) return common::fail(query.error());
  // What remains of the limit, never negative. With a limit of 5 s, 2 s spent on the server's name
  // leave 3 s for the first exchange; if that takes 1 s, a TCP retry gets 2 s. At zero the
  // exchange times out.
  const auto left = [&] {
    auto spent = std::chrono::duration_cast<common::Duration>(std::chrono::steady_clock::now() - start);
    return spent >= limit ? common::Duration::zero() : limit - spent;
  };
  auto answer = server.tcp ? askTcp(addr, server.port, *query, id, qname, left(), stop)
                           : askUdp(addr, server.port, *query, id, qname, left(), stop);
  // The retry reuses the query and its id. Its outcome replaces the truncated answer, so a failed
  // retry fails the lookup instead of returning a partial list.
  if (answer && answer->truncated && !server.tcp) {
    answer = askTcp(addr, server.port, *query, id, qname, left(), stop);
  }
  if (!answer) return common::fail(answer.error());
  // A nonzero code is an error, but code 0 without A records succeeds with an empty list, so
  // callers must check for that.
  if (answer->rcode != 0) {
    return common::fail("dns: lookup " + qname + ": server answered with code " + std::to_string(answer->rcode));
  }
  return addresses(*answer);
}

common::Result<std::vector<common::IpAddr>> resolveIPv4(std::string_view serverText, std::string_view name,
                                                        common::Duration limit, std::stop_token stop) {
  if (auto server = parseServer(serverText)) return lookupIPv4(*server, name, limit, std::move(stop));
  return systemLookupIPv4(name, limit, std::move(stop));
}

}  // namespace corvane::dns

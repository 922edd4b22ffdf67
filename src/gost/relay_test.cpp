/*
 * Runs the relay end to end over loopback sockets. A Rig supplies the clock, certificate, hub and
 * echo target; each test opens a session, puts a SocksEntry on the session's port to play the
 * core, and usually a GostServer behind it. Data goes from a Client through the relay's listener,
 * the SocksEntry and the GostServer to the target, and back the same way. The session must come
 * before its SocksEntry, which needs its port and password. Session ages and sweeps follow the
 * fake clock, while socket waits run in real time.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gost/session.h"
#include "gost/testing/peers.h"
#include "testing/fake_clock.h"

namespace corvane::gost {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using common::json;
using namespace std::chrono_literals;
using boost::system::error_code;

// The tests' own bound on any one exchange; never reached when all is well.
constexpr auto kBound = 20s;

// A client of a relay listener; every wait is bounded.
class Client {
 public:
  // A refused connection is recorded, not thrown, so that a test can assert that a listener is
  // gone.
  explicit Client(int port) {
    error_code ec;
    s_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  // Writes data while reading as many bytes back; what came back.
  std::string roundTrip(const std::string& data) {
    // Both operations must be under way together: with a large payload, writing everything before
    // reading could fill the socket buffers along the path and stall both ends.
    std::string back(data.size(), '\0');
    int left = 2;
    asio::async_write(s_, asio::buffer(data), [&](error_code, std::size_t) { --left; });
    asio::async_read(s_, asio::buffer(back), [&](error_code ec, std::size_t n) {
      // After an error only the bytes that really arrived are kept, so a cut-off reply compares
      // unequal.
      back.resize(ec ? n : back.size());
      --left;
    });
    runBounded([&] { return left == 0; });
    return back;
  }

  // True when the relay ends the connection (end of data or reset) before
  // any byte arrives.
  bool endsWithoutData() {
    char c = 0;
    bool done = false;
    error_code result;
    std::size_t got = 0;
    s_.async_read_some(asio::buffer(&c, 1), [&](error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    runBounded([&] { return done; });
    return done && result && got == 0;
  }

  void send(const std::string& data) { asio::write(s_, asio::buffer(data)); }

 private:
  template <class Done>
  void runBounded(Done done) {
    // An io_context that ran out of work stays stopped, and without the restart a second exchange
    // on the same client would run no handlers.
    io_.restart();
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    // The handlers refer to local variables of the calling method. Closing the socket and running
    // the context dry makes them finish before those variables go out of scope.
    if (!done()) {
      error_code ec;
      s_.close(ec);
      io_.restart();
      io_.run();
    }
  }

  asio::io_context io_;
  tcp::socket s_{io_};
  bool connected_ = false;
};

// Gives each seed its own byte at every position, so data crossing from one stream to another
// shows up. At index 0, seeds 0 to 3 give 0, 7, 14 and 21; at index 3, seed 2 gives (393 + 14) &
// 0xff = 151.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7) & 0xff);
  return s;
}

// Member order matters: the hub is built with the clock's address and the certificate's text, so
// both are declared before it, and the clock is destroyed after it.
struct Rig {
  corvane::testing::FakeClock clock;
  gost::testing::TestCert cert = gost::testing::makeCert({"relay.test", "front.test", "sni.test"});
  std::shared_ptr<Hub> hub = Hub::make({.clock = &clock, .trustPem = cert.certPem});
  gost::testing::EchoTarget target;
};

struct Path {
  bool tls;
  bool mux;
};

class RelayPaths : public ::testing::TestWithParam<Path> {};

TEST_P(RelayPaths, DataFlowsBothWaysForSeveralStreamsAtOnce) {
  Rig rig;
  auto session = rig.hub->newSession();
  ASSERT_TRUE(session) << session.error().message();
  auto s = *session;
  gost::testing::SocksEntry socks(s->socksPort(), s->password());
  gost::testing::GostServer server(
      {.tls = GetParam().tls, .cert = rig.cert, .mux = GetParam().mux, .targetPort = rig.target.port()});
  // The numeric "bad" header must be dropped; the test looks for it among the received headers
  // below.
  json opts = {
      {"tls", GetParam().tls}, {"mux", GetParam().mux}, {"path", "ws"}, {"headers", {{"x-trace-id", "7"}, {"bad", 1}}}};
  auto l = s->add("relay.test:" + std::to_string(server.port()), opts);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->user, "gost0");

  constexpr int kStreams = 4;
  std::vector<std::string> back(kStreams);
  {
    // The threads join at the end of this block, so every element of back is complete before it is
    // compared. Each thread writes only its own element.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&, i] {
        Client c(l->port);
        if (c.connected()) back[i] = c.roundTrip(pattern(300000, i));
      });
    }
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300000 bytes.
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(back[i] == pattern(300000, i)) << "stream " << i;

  auto requests = socks.requests();
  // Each client connection causes one SOCKS request and one upgrade, with the multiplexer as well
  // as without it.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(requests[0].user, "gost0");
  EXPECT_EQ(requests[0].host, "relay.test");
  EXPECT_EQ(requests[0].port, server.port());
  auto upgrades = server.upgrades();
  ASSERT_EQ(upgrades.size(), static_cast<std::size_t>(kStreams));
  const auto& u = upgrades[0];
  EXPECT_EQ(u.target, "/ws");
  EXPECT_EQ(u.headers.at("Host"), "relay.test");
  EXPECT_EQ(u.headers.at("X-Trace-Id"), "7");
  EXPECT_EQ(u.headers.count("Bad"), 0u);
  if (GetParam().tls) {
    EXPECT_EQ(u.sni, "relay.test");
    // The protocol list carries a length byte before each name, here 8 for "http/1.1".
    EXPECT_EQ(u.alpn, std::string("\x08http/1.1"));
  }
  if (GetParam().mux) {
    // Every connection has a multiplexer session of its own, so each one uses the first stream id.
    for (const auto& up : upgrades) EXPECT_EQ(up.streamId, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RelayPaths,
                         ::testing::Values(Path{false, false}, Path{true, false}, Path{false, true}, Path{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.tls ? "Tls" : "Plain") + (info.param.mux ? "Mux" : "");
                         });

// The Host header names the TLS server when no SNI is set; an SNI wins over
// both. Headers the handshake writes itself stay the handshake's.
TEST(Relay, ServerNameComesFromSniThenHostHeader) {
  Rig rig;
  auto s = rig.hub->newSession().value();
  gost::testing::SocksEntry socks(s->socksPort(), s->password());
  gost::testing::GostServer server({.tls = true, .cert = rig.cert, .targetPort = rig.target.port()});
  std::string target = "relay.test:" + std::to_string(server.port());
  // The Host header must win over the "host" option. The certificate does not name cdn.test, so
  // choosing that as the server name would break the exchange as well.
  json viaHeader = {{"tls", true},
                    {"host", "cdn.test"},
                    {"headers", {{"host", "front.test"}, {"Upgrade", "h2c"}, {"sec-websocket-version", "8"}}}};
  json viaSni = {{"tls", true}, {"sni", "sni.test"}, {"headers", {{"Host", "front.test"}}}};
  auto a = s->add(target, viaHeader).value();
  auto b = s->add(target, viaSni).value();
  EXPECT_EQ(b.user, "gost1");
  // The first exchange finishes before the second client connects, which fixes the order: entry 0
  // of the recorded lists belongs to a, entry 1 to b.
  EXPECT_EQ(Client(a.port).roundTrip("one"), "one");
  EXPECT_EQ(Client(b.port).roundTrip("two"), "two");

  auto upgrades = server.upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].sni, "front.test");
  EXPECT_EQ(upgrades[0].headers.at("Host"), "front.test");
  EXPECT_EQ(upgrades[0].headers.at("Upgrade"), "websocket");
  // The user's "8" was left out, so the server sees the handshake's own version.
  EXPECT_EQ(upgrades[0].headers.at("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(upgrades[1].sni, "sni.test");
  auto requests = socks.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].user, "gost1");
}

TEST(Relay, CertificateForAnotherHostIsRefused) {
  Rig rig;
  auto s = rig.hub->newSession().value();
  gost::testing::SocksEntry socks(s->socksPort(), s->password());
  gost::testing::GostServer server({.tls = true, .cert = rig.cert, .targetPort = rig.target.port()});
  // other.test is not among the names in the rig's certificate.
  std::string target = "other.test:" + std::to_string(server.port());
  auto checked = s->add(target, json{{"tls", true}}).value();
  auto insecure = s->add(target, json{{"tls", true}, {"insecure", true}}).value();
  // A string is not a boolean: the check stays on.
  auto stringFlag = s->add(target, json{{"tls", true}, {"insecure", "true"}}).value();

  // The listener accepts before the server is dialled, so a refused certificate shows as a
  // connection that ends, not as a failed connect.
  Client refused(checked.port);
  refused.send("hello");
  EXPECT_TRUE(refused.endsWithoutData());
  Client alsoRefused(stringFlag.port);
  alsoRefused.send("hello");
  EXPECT_TRUE(alsoRefused.endsWithoutData());
  EXPECT_EQ(Client(insecure.port).roundTrip("hello"), "hello");
  // Only the insecure connection got as far as an upgrade request; the two refused ones stopped at
  // the TLS handshake.
  EXPECT_EQ(server.upgrades().size(), 1u);
}

TEST(Relay, MalformedFrameEndsTheStreamOnly) {
  Rig rig;
  auto s = rig.hub->newSession().value();
  gost::testing::SocksEntry socks(s->socksPort(), s->password());
  gost::testing::GostServer bad({.mux = true, .targetPort = rig.target.port(), .malformed = true});
  gost::testing::GostServer good({.mux = true, .targetPort = rig.target.port()});
  // Both listeners belong to one session, so the second exchange shows that a bad frame leaves its
  // neighbours working.
  auto toBad = s->add("relay.test:" + std::to_string(bad.port()), json{{"mux", true}}).value();
  auto toGood = s->add("relay.test:" + std::to_string(good.port()), json{{"mux", true}}).value();

  Client broken(toBad.port);
  broken.send("hello");
  EXPECT_TRUE(broken.endsWithoutData());
  EXPECT_EQ(Client(toGood.port).roundTrip("still here"), "still here");
}

TEST(Relay, UnreachableServerClosesOnlyThatConnection) {
  Rig rig;
  auto s = rig.hub->newSession().value();
  gost::testing::SocksEntry socks(s->socksPort(), s->password());
  gost::testing::GostServer server({.targetPort = rig.target.port()});
  // Takes a port from the system and closes the acceptor again, so that nothing listens there when
  // the relay dials it.
  int closedPort = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closedPort = a.local_endpoint().port();
  }
  auto dead = s->add("relay.test:" + std::to_string(closedPort), json::object()).value();
  // An address without a port is still accepted by add(); the error is kept and ends each
  // connection made to the listener.
  auto badPort = s->add("relay.test", json::object()).value();
  auto live = s->add("relay.test:" + std::to_string(server.port()), json::object()).value();
  EXPECT_TRUE(Client(dead.port).endsWithoutData());
  EXPECT_TRUE(Client(badPort.port).endsWithoutData());
  EXPECT_EQ(Client(live.port).roundTrip("ok"), "ok");
}

TEST(Relay, ClosedSessionTakesNoMoreRelays) {
  Rig rig;
  auto s = rig.hub->newSession().value();
  EXPECT_EQ(s->password().size(), 32u);
  EXPECT_EQ(s->password().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = rig.hub->newSession().value();
  EXPECT_NE(other->password(), s->password());
  auto first = s->add("relay.test:443", json::object()).value();
  s->close();
  auto again = s->add("relay.test:443", json::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "gost: session closed");
  // close() returns after the acceptor is closed, so a connect made right away is already refused.
  EXPECT_FALSE(Client(first.port).connected());
}

// A session is left alone for its first 90 s; after that two failed probes
// of its core's port, 20 s apart, close it with its relays and their open
// connections. A session whose core answers stays.
TEST(Relay, JanitorClosesSessionsWhoseCoreHasGone) {
  Rig rig;
  auto alive = rig.hub->newSession().value();
  gost::testing::SocksEntry aliveCore(alive->socksPort(), alive->password());
  auto gone = rig.hub->newSession().value();
  gost::testing::SocksEntry goneCore(gone->socksPort(), gone->password());
  gost::testing::GostServer server({.targetPort = rig.target.port()});
  std::string target = "relay.test:" + std::to_string(server.port());
  auto keep = alive->add(target, json::object()).value();
  auto drop = gone->add(target, json::object()).value();

  Client open(drop.port);
  ASSERT_EQ(open.roundTrip("before"), "before");
  // Only new connections to the core's port fail from here on. The open one keeps working, so its
  // later end must come from the janitor.
  goneCore.stopListening();

  rig.clock.advance(80s);  // too young to be probed
  EXPECT_EQ(open.roundTrip("young"), "young");
  // The checks straight after each advance rely on the sweep having run by the time advance
  // returns.
  rig.clock.advance(20s);  // 100 s: first miss
  EXPECT_EQ(open.roundTrip("one miss"), "one miss");
  EXPECT_EQ(rig.hub->liveSessions(), 2u);
  rig.clock.advance(20s);  // 120 s: second miss
  EXPECT_EQ(rig.hub->liveSessions(), 1u);
  EXPECT_TRUE(gone->closed());
  EXPECT_TRUE(open.endsWithoutData());
  EXPECT_FALSE(Client(drop.port).connected());

  // This spans further sweeps; each answered probe sets the miss count back to zero, so the
  // session stays however old it gets.
  rig.clock.advance(200s);
  EXPECT_FALSE(alive->closed());
  EXPECT_EQ(Client(keep.port).roundTrip("alive"), "alive");
}

}  // namespace
}  // namespace corvane::gost

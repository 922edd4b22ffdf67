// Throughput of the gost-plugin relay over loopback against a direct
// loopback copy: a client sends a block and reads it back from an echo
// target, either directly or through the relay (via the SOCKS entry and a
// WebSocket server, plain or TLS, with or without the multiplexer).

#include <boost/asio.hpp>
#include <memory>
#include <string>

#include "gost/session.h"
#include "gost/testing/peers.h"
#include "ratio.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using corvane::common::json;
namespace peers = corvane::gost::testing;

// Each iteration sends these 4,194,304 bytes and reads as many back, but the reported throughput
// counts them once.
constexpr std::size_t kBlock = 4 << 20;

// Members are built in the order they are declared, and later ones read earlier ones: the hub and
// the TLS servers need cert, and each server needs the target's port. Moving one above what it
// reads would use an object not yet constructed.
struct World {
  peers::TestCert cert = peers::makeCert({"relay.test"});
  std::shared_ptr<corvane::gost::Hub> hub = corvane::gost::Hub::make({.trustPem = cert.certPem});
  std::shared_ptr<corvane::gost::Session> session = hub->newSession().value();
  peers::EchoTarget target;
  peers::SocksEntry socks{session->socksPort(), session->password()};
  peers::GostServer plain{{.targetPort = target.port()}};
  peers::GostServer tls{{.tls = true, .cert = cert, .targetPort = target.port()}};
  peers::GostServer mux{{.tls = true, .cert = cert, .mux = true, .targetPort = target.port()}};

  // Each call adds another entry to the shared session and returns the local port to connect to.
  // The host is the name the certificate was made for.
  int relay(const peers::GostServer& server, const json& opts) {
    return session->add("relay.test:" + std::to_string(server.port()), opts).value().port;
  }
};

World& world() {
  static World w;
  return w;
}

void roundTrips(benchmark::State& state, int port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)));
  s.set_option(tcp::no_delay(true));
  std::string out(kBlock, 'x');
  std::string in(kBlock, '\0');
  for (auto _ : state) {
    bool failed = false;
    // The write and the read must be pending together: writing all 4 MiB before reading any of the
    // echo could fill the socket buffers in both directions and stall.
    asio::async_write(s, asio::buffer(out), [&](boost::system::error_code ec, std::size_t) { failed |= !!ec; });
    asio::async_read(s, asio::buffer(in), [&](boost::system::error_code ec, std::size_t) { failed |= !!ec; });
    // run() leaves the context stopped once both handlers are done. Without restart() the next
    // run() would return at once, with failed still false and nothing transferred.
    io.restart();
    io.run();
    if (failed) {
      state.SkipWithError("connection ended");
      break;
    }
  }
  corvane::bench::setBytes(state, kBlock);
}

void BM_DirectCopy(benchmark::State& state) { roundTrips(state, world().target.port()); }
void BM_RelayPlain(benchmark::State& state) { roundTrips(state, world().relay(world().plain, json::object())); }
void BM_RelayTls(benchmark::State& state) { roundTrips(state, world().relay(world().tls, json{{"tls", true}})); }
void BM_RelayTlsMux(benchmark::State& state) {
  roundTrips(state, world().relay(world().mux, json{{"tls", true}, {"mux", true}}));
}

// The echo target and the relay work outside the thread that runs the loop, so its CPU time would
// leave out their share.
BENCHMARK(BM_DirectCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayPlain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayTls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayTlsMux)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& r) {
    r.printRatio("relay, plain WebSocket", "BM_RelayPlain", "BM_DirectCopy");
    r.printRatio("relay, WebSocket over TLS", "BM_RelayTls", "BM_DirectCopy");
    r.printRatio("relay, TLS and multiplexer", "BM_RelayTlsMux", "BM_DirectCopy");
  });
}

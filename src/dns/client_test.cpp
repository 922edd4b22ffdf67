// The DNS client against a loopback server of the test's own.
#include "dns/client.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "testing/dns_server.h"

namespace corvane::dns {
namespace {

using namespace std::chrono_literals;

// As text, a whole list compares in one step, order included.
std::vector<std::string> texts(const std::vector<common::IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.toString());
  return out;
}

TEST(DnsServerText, SaysHowToAsk) {
  struct Case {
    const char* text;
    std::optional<Server> want;
  };
  const Case cases[] = {
      {"223.5.5.5", Server{"223.5.5.5", 53, false}},
      {" udp://8.8.8.8:5353 ", Server{"8.8.8.8", 5353, false}},
      {"tcp://1.1.1.1", Server{"1.1.1.1", 53, true}},
      {"TCP://[2001:db8::1]:54", Server{"2001:db8::1", 54, true}},
      {"2001:db8::53", Server{"2001:db8::53", 53, false}},
      {"[2001:db8::53]", Server{"2001:db8::53", 53, false}},
      {"", std::nullopt},
      {"local", std::nullopt},
      {"DHCP", std::nullopt},
      {"https://dns.example/dns-query", std::nullopt},
      {"tls://1.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseServer(c.text);
    // A mismatch ends the test here, so further down got and want are both set or both empty, and
    // only set ones are dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->port, c.want->port) << c.text;
    EXPECT_EQ(got->tcp, c.want->tcp) << c.text;
  }
}

TEST(DnsClient, AsksOverUdpThenTcpWhenTheAnswerIsTruncated) {
  corvane::testing::DnsServer server;
  server.answer("site.test", {{10, 0, 0, 7}, {10, 0, 0, 8}});
  const std::string udp = "udp://127.0.0.1:" + std::to_string(server.port());

  // The asked name differs from the registered one in case and by a final dot. buildQuery drops
  // the dot but sends the letters as given.
  auto got = resolveIPv4(udp, "Site.Test.", 30s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
  EXPECT_EQ(server.udpQueries(), 1);
  EXPECT_EQ(server.tcpQueries(), 0);

  // From here a UDP answer comes back marked as cut short, so the same two addresses have to
  // arrive through the TCP retry.
  server.truncateUdp(true);
  got = resolveIPv4(udp, "site.test", 30s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
  EXPECT_EQ(server.tcpQueries(), 1);

  got = resolveIPv4("tcp://127.0.0.1:" + std::to_string(server.port()), "site.test", 30s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.tcpQueries(), 2);
}

TEST(DnsClient, AnUnknownNameIsAnError) {
  corvane::testing::DnsServer server;
  // Without a scheme the text means UDP, here to the port given after the colon.
  auto got = resolveIPv4("127.0.0.1:" + std::to_string(server.port()), "nowhere.test", 30s);
  EXPECT_FALSE(got);
}

TEST(DnsClient, AStopRequestEndsAWaitForASilentServer) {
  // A bound socket that never answers.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint reports to the lookup below.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::stop_source stop;
  // The stop comes once the query has arrived, while the client waits.
  std::array<char, 512> buf{};
  boost::asio::ip::udp::endpoint from;
  // Queued before the thread starts, because run returns at once when the context has no work. The
  // handler runs on that thread while the test's own thread is blocked in the lookup.
  silent.async_receive_from(boost::asio::buffer(buf), from, [&](const boost::system::error_code& ec, std::size_t) {
    if (!ec) stop.request_stop();
  });
  std::jthread server([&] { io.run(); });
  // The limit is far beyond any test run: only the stop can end the wait.
  auto got = lookupIPv4(Server{"127.0.0.1", silent.local_endpoint().port(), false}, "site.test", 24h, stop.get_token());
  // Had no query come, the receive would still be pending and run would not return; stopping the
  // context keeps join from hanging.
  io.stop();
  server.join();
  // Shows that the query did reach the socket, so the lookup had got as far as asking.
  EXPECT_TRUE(stop.stop_requested());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dns: lookup site.test: i/o timeout");
}

TEST(DnsClient, SystemResolverKnowsLocalhost) {
  auto got = resolveIPv4("https://dns.example/dns-query", "localhost", 30s);
  ASSERT_TRUE(got) << got.error().message();
  // Calling front on an empty vector is undefined, so an empty list ends the test first.
  ASSERT_FALSE(got->empty());
  EXPECT_TRUE(got->front().isLoopback());
}

}  // namespace
}  // namespace corvane::dns

/*
 * Checks address and prefix parsing, printing, classification and ordering, and the splitting and
 * joining of host:port text. Most tests walk a table of inputs and expected results, with
 * SCOPED_TRACE naming the row that failed. Expected error texts are compared in full, so a changed
 * wording, or a changed order of checks that picks another error, breaks them. Many tests get
 * their addresses from parseAddr, so a parser fault can also show up in the tests of classes,
 * ordering and prefixes.
 */
#include "common/ip.h"
#include "testing/result_matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvane::common {
namespace {

using corvane::testing::Succeeded;

// One row for parseAddr: the input, the form it must print as, and the expected bitLen().
struct AddrCase {
  std::string in;
  std::string str;  // netip.Addr.String
  int bits;
};

TEST(ParseAddr, ValidFormsPrintAsGo) {
  const AddrCase cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:1.2.3.4%z", "::ffff:1.2.3.4%z", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 128},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"FE80::ABCD", "fe80::abcd", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseAddr(c.in);
    // A fatal assertion, since the lines below dereference the result. It ends the whole test, so
    // later rows do not run.
    ASSERT_THAT(a, Succeeded());
    EXPECT_EQ(a->toString(), c.str);
    EXPECT_EQ(a->bitLen(), c.bits);
    // The printed form reads back as the same address.
    auto again = parseAddr(a->toString());
    ASSERT_TRUE(again.has_value());
    // Equality covers bytes, width and zone, so the printed text must not lose any of them.
    EXPECT_EQ(*again, *a);
  }
}

TEST(ParseAddr, ErrorsMatchGo) {
  // The "(at ...)" part shows the text still unread when parsing stopped. It is absent where none
  // was left, as for "1:2:3:4:5:6:7:8::", and where the check passes no position, as for "1:2".
  const std::pair<std::string, std::string> cases[] = {
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2", R"(ParseAddr("1:2"): address string too short)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
  };
  for (const auto& [in, msg] : cases) {
    SCOPED_TRACE(in);
    auto a = parseAddr(in);
    // The streamed address is evaluated only when the assertion fails, which is when parsing
    // wrongly succeeded and a value exists.
    ASSERT_FALSE(a.has_value()) << a->toString();
    EXPECT_EQ(a.error().message(), msg);
  }
}

TEST(IpAddr, ClassesFollowGo) {
  // in6 is the expected is4In6(), not is6(), so ordinary IPv6 rows such as fc00::1 have false
  // there.
  struct Case {
    std::string in;
    bool priv, loop, unspec, in6;
  };
  const Case cases[] = {
      {"10.1.2.3", true, false, false, false},
      {"172.16.0.1", true, false, false, false},
      {"172.31.255.255", true, false, false, false},
      {"172.32.0.1", false, false, false, false},
      {"192.168.1.1", true, false, false, false},
      {"192.169.1.1", false, false, false, false},
      {"127.0.0.2", false, true, false, false},
      {"::ffff:10.0.0.1", true, false, false, true},
      {"::ffff:127.0.0.1", false, true, false, true},
      {"fc00::1", true, false, false, false},
      {"fdff::1", true, false, false, false},
      {"fe00::1", false, false, false, false},
      {"::1", false, true, false, false},
      {"0.0.0.0", false, false, true, false},
      {"::", false, false, true, false},
      {"::%eth0", false, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // value() throws on a failed parse, so a row that does not parse fails the test instead of
    // being skipped.
    auto a = parseAddr(c.in).value();
    EXPECT_EQ(a.isPrivate(), c.priv);
    EXPECT_EQ(a.isLoopback(), c.loop);
    EXPECT_EQ(a.isUnspecified(), c.unspec);
    EXPECT_EQ(a.is4In6(), c.in6);
  }
  // A default address has width 0, so it belongs to neither family and the class checks fall
  // through to false.
  EXPECT_FALSE(IpAddr().valid());
  EXPECT_EQ(IpAddr().toString(), "invalid IP");
  EXPECT_FALSE(IpAddr().isPrivate());
}

TEST(IpAddr, LinkLocalUnicast) {
  const std::pair<const char*, bool> cases[] = {
      {"169.254.0.1", true}, {"169.254.255.255", true},    {"169.253.1.1", false},   {"170.254.1.1", false},
      {"fe80::1", true},     {"fe80::1%eth0", true},       {"febf::1", true},        {"fec0::1", false},
      {"fe7f::1", false},    {"::ffff:169.254.1.1", true}, {"::169.254.1.1", false}, {"10.0.0.1", false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parseAddr(in).value().isLinkLocalUnicast(), want);
  }
  EXPECT_FALSE(IpAddr().isLinkLocalUnicast());
}

TEST(IpAddr, UnmapZoneAndBytes) {
  auto mapped = parseAddr("::ffff:1.2.3.4%z").value();
  IpAddr v4 = mapped.unmap();
  EXPECT_TRUE(v4.is4());
  EXPECT_EQ(v4.toString(), "1.2.3.4");
  EXPECT_EQ(v4, parseAddr("1.2.3.4").value());
  EXPECT_NE(mapped.withoutZone(), v4);  // 4-in-6 is not the IPv4 address
  EXPECT_EQ(mapped.withoutZone().toString(), "::ffff:1.2.3.4");
  EXPECT_EQ(v4.bytes4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  // bytes16() carries no zone, so the zone is handed to v6() separately when the address is
  // rebuilt.
  EXPECT_EQ(IpAddr::v6(parseAddr("fe80::1").value().bytes16(), "eth0").toString(), "fe80::1%eth0");
}

TEST(IpAddr, OrdersLikeGoCompare) {
  std::vector<std::string> in = {"::1%b", "::2", "1.2.3.4", "::1", "0.0.0.1", "::1%a", "::ffff:0.0.0.1"};
  std::vector<IpAddr> addrs;
  for (const auto& s : in) addrs.push_back(parseAddr(s).value());
  std::sort(addrs.begin(), addrs.end());
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  // IPv4 before IPv6, then by bytes, then by zone.
  EXPECT_EQ(out, (std::vector<std::string>{"0.0.0.1", "1.2.3.4", "::1", "::1%a", "::1%b", "::2", "::ffff:0.0.0.1"}));
}

TEST(ParsePrefix, ValidAndMasked) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"192.168.77.255/21", "192.168.77.255/21", "192.168.72.0/21"},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32"},
      {"::ffff:1.2.3.4/100", "::ffff:1.2.3.4/100", "::ffff:0.0.0.0/100"},
      {"fe80::1:2/127", "fe80::1:2/127", "fe80::1:2/127"},
      {"fe80::1:3/127", "fe80::1:3/127", "fe80::1:2/127"},
  };
  for (const auto& [in, str, masked] : cases) {
    SCOPED_TRACE(in);
    auto p = parsePrefix(in);
    ASSERT_THAT(p, Succeeded());
    EXPECT_EQ(p->toString(), str);
    EXPECT_EQ(p->masked().toString(), masked);
  }
}

TEST(ParsePrefix, ErrorsMatchGo) {
  // Signs and leading zeros are stopped by the first-character check, so "-1" is reported as bad
  // bits and not as out of range. The twenty-digit length passes that check and is refused by the
  // number parser. "x/8" carries the inner ParseAddr message.
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3/33", "prefix length out of range"},
      {"::1/129", "prefix length out of range"},
      {"1.2.3.4", "no '/'"},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"1.2.3.4/08", R"(bad bits after slash: "08")"},
      {"1.2.3.4/00", R"(bad bits after slash: "00")"},
      {"1.2.3.4/-1", R"(bad bits after slash: "-1")"},
      {"1.2.3.4/+8", R"(bad bits after slash: "+8")"},
      {"1.2.3.4/", R"(bad bits after slash: "")"},
      {"1.2.3.4/x", R"(bad bits after slash: "x")"},
      {"1.2.3.4/99999999999999999999", R"(bad bits after slash: "99999999999999999999")"},
      {"x/8", R"(ParseAddr("x"): unable to parse IP)"},
  };
  for (const auto& [in, msg] : cases) {
    SCOPED_TRACE(in);
    auto p = parsePrefix(in);
    ASSERT_FALSE(p.has_value()) << p->toString();
    // Every prefix error opens with the quoted input, so the rows list only the part after it.
    EXPECT_EQ(p.error().message(), "netip.ParsePrefix(\"" + in + "\"): " + msg);
  }
}

TEST(Prefix, Contains) {
  // The host bits .1.2.3 stay in p, so the first check passes only if contains() masks both sides.
  auto p = parsePrefix("10.1.2.3/8").value();
  EXPECT_TRUE(p.contains(parseAddr("10.200.0.1").value()));
  EXPECT_FALSE(p.contains(parseAddr("11.0.0.1").value()));
  // Families never mix, zones never match.
  EXPECT_FALSE(p.contains(parseAddr("::ffff:10.0.0.1").value()));
  auto v6 = parsePrefix("fe80::/10").value();
  EXPECT_TRUE(v6.contains(parseAddr("febf::1").value()));
  EXPECT_FALSE(v6.contains(parseAddr("fe80::1%eth0").value()));
  EXPECT_FALSE(v6.contains(IpAddr()));
  EXPECT_TRUE(parsePrefix("0.0.0.0/0").value().contains(parseAddr("8.8.8.8").value()));
  EXPECT_FALSE(Prefix().contains(parseAddr("8.8.8.8").value()));
  EXPECT_EQ(Prefix().toString(), "invalid Prefix");
}

TEST(SplitHostPort, MatchesGo) {
  // Each row holds the input, the host without its brackets, and the port. An empty host or port
  // is accepted as long as the colon is there.
  const std::tuple<std::string, std::string, std::string> good[] = {
      {"host:80", "host", "80"},
      {"[::1]:80", "::1", "80"},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"h:", "h", ""},
  };
  for (const auto& [in, host, port] : good) {
    SCOPED_TRACE(in);
    auto hp = splitHostPort(in);
    ASSERT_THAT(hp, Succeeded());
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, port);
  }
  // "::1:80" fails because an unbracketed host may not contain a colon. The last row has no
  // "address" lead-in, as the error helper omits it for empty input.
  const std::pair<std::string, std::string> bad[] = {
      {"host", "address host: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"h]:80", "address h]:80: unexpected ']' in address"},
      {"[a]b:80", "address [a]b:80: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"", "missing port in address"},
  };
  for (const auto& [in, msg] : bad) {
    SCOPED_TRACE(in);
    auto hp = splitHostPort(in);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().message(), msg);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("h", "80"), "h:80");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
  // Splitting undoes joining: the brackets added around "::1" are removed again.
  auto hp = splitHostPort(joinHostPort("::1", "443")).value();
  EXPECT_EQ(hp.host, "::1");
  EXPECT_EQ(hp.port, "443");
}

}  // namespace
}  // namespace corvane::common

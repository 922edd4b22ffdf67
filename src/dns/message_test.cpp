/*
 * Checks the building and reading of DNS messages on bytes put together by hand, without a
 * network. The helpers header, kQuestion and aRecord join into one message, and their sizes fix
 * the offsets that compression pointers use: the question's name starts at 12, right after the
 * header, and the first record at 29. The refusal tests change such a message in one respect and
 * expect parseResponse to fail. Literals holding zero bytes need the s suffix, since a plain C
 * string would end at the first zero.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::dns {
namespace {

using namespace std::string_literals;

// A response header: id 0x1234, QR and RD and RA set, the counts given.
std::string header(int qd, int an, int rcode = 0) {
  // 0x81 is the response bit 0x80 together with recursion desired, 0x01.
  std::string h = "\x12\x34\x81"s;
  h += static_cast<char>(0x80 | rcode);
  h += '\0';
  // Just the low byte of each 16-bit count is filled in, so a count must stay below 256.
  h += static_cast<char>(qd);
  h += '\0';
  h += static_cast<char>(an);
  h += "\0\0\0\0"s;
  return h;
}
// The literal is split because a hex escape takes in every hex digit after it: the "e" of
// "example" would become part of \x07. The whole question is 17 bytes: 13 for the name, 2 for the
// type and 2 for the class.
const std::string kQuestion =
    "\x07"
    "example\x03"
    "com\x00\x00\x01\x00\x01"s;
std::string aRecord(std::string owner, std::string rdata) {
  // Type A, class IN and a TTL of 60 seconds (0x3c). The length that follows is taken from rdata,
  // so a record of the wrong size is still consistent in itself.
  std::string r = owner + "\x00\x01\x00\x01\x00\x00\x00\x3c"s;
  r += static_cast<char>(rdata.size() >> 8);
  r += static_cast<char>(rdata.size() & 0xFF);
  return r + rdata;
}

TEST(DnsQuery, EncodesOneQuestionForTheName) {
  auto q = buildQuery(0x1234, "Example.com.");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"s +
                    "\x07"
                    "Example\x03"
                    "com\x00\x00\x01\x00\x01"s);
  // A query reads back as a message with its question.
  auto back = parseResponse(*q);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->isResponse);
  // The query carries "Example" as typed; the lower case comes from the reader.
  EXPECT_EQ(back->question, "example.com");
}

TEST(DnsQuery, RefusesNamesThatDoNotFitTheWireForm) {
  for (const std::string& name : {""s, "."s, "a..b"s, std::string(64, 'a') + ".com", "a b.com"s,
                                  std::string(100, 'a') + "." + std::string(100, 'b') + "." + std::string(60, 'c')}) {
    EXPECT_FALSE(buildQuery(1, name)) << name;
  }
  // 63 bytes is the longest label allowed, one less than the refused label of 64.
  EXPECT_TRUE(buildQuery(1, std::string(63, 'a') + ".com"));
}

TEST(DnsResponse, CollectsTheARecordsOfTheAnswer) {
  std::string msg = header(1, 3) + kQuestion;
  // 0xC00C is a pointer to offset 12, the name in the question.
  msg += aRecord("\xC0\x0C"s, "\x7f\x00\x00\x01"s);
  // A CNAME on the way is passed over.
  msg +=
      "\xC0\x0C\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x06\x03"
      "www\xC0\x0C"s;
  msg += aRecord(
      "\x03"
      "www\xC0\x0C"s,
      "\x0a\x01\x02\x03"s);
  auto r = parseResponse(msg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->isResponse);
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_EQ(r->question, "example.com");
  // The header announces three records, but the CNAME adds no address, so index 1 is the third
  // record's.
  ASSERT_EQ(r->a.size(), 2u);
  EXPECT_EQ(r->a[1], (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
}

TEST(DnsResponse, RefusesMalformedMessages) {
  const std::string good = header(1, 1) + kQuestion + aRecord("\xC0\x0C"s, "\x01\x02\x03\x04"s);
  // The unchanged message has to parse, or the refusals below would prove nothing.
  ASSERT_TRUE(parseResponse(good));
  struct Case {
    const char* name;
    std::string msg;
  };
  // Offsets decide the pointer cases: the record's owner stands at 29, so 0xC01D points at itself
  // and 0xC040 ahead to 64. The lone 0xC0 lacks its second byte, and the label length 0x3f
  // promises 63 bytes where 3 follow.
  const Case cases[] = {
      {"short header", good.substr(0, 11)},
      {"cut in the record", good.substr(0, good.size() - 1)},
      {"more answers than bytes", header(1, 9) + kQuestion + aRecord("\xC0\x0C"s, "\x01\x02\x03\x04"s)},
      {"pointer to itself", header(1, 1) + kQuestion + aRecord("\xC0\x1D"s, "\x01\x02\x03\x04"s)},
      {"pointer forwards", header(1, 1) + kQuestion + aRecord("\xC0\x40"s, "\x01\x02\x03\x04"s)},
      {"pointer past the end", header(1, 0) + "\xC0"s},
      {"label past the end", header(1, 0) + "\x3f"
                                            "abc"s},
      {"reserved label type", header(1, 0) + "\x40"
                                             "abc\x00\x00\x01\x00\x01"s},
      {"A record of 5 bytes", header(1, 1) + kQuestion + aRecord("\xC0\x0C"s, "\x01\x02\x03\x04\x05"s)},
      {"dot inside a label", header(1, 0) + "\x0b"
                                            "example.com\x00\x00\x01\x00\x01"s},
      {"data length past the end", header(1, 1) + kQuestion + "\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3c\xff\xff"s},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseResponse(c.msg)) << c.name;
}

TEST(DnsResponse, NamesLongerThanTheWireAllowsAreRefused) {
  // 5 labels of 63 bytes: 320 bytes on the wire.
  std::string name;
  // Each label takes 64 bytes with its length byte. The fourth brings the sum to 256, already over
  // the limit of 255.
  for (int i = 0; i < 5; ++i) name += "\x3f" + std::string(63, 'a');
  EXPECT_FALSE(parseResponse(header(1, 0) + name + "\x00\x00\x01\x00\x01"s));
  // Questions whose names each point at the one before: the last name is
  // a chain of as many pointers. A chain longer than any real name needs
  // is refused; a short one reads.
  const auto chain = [](int depth) {
    // The first question is the root name, a single zero byte at offset 12, where every chain
    // ends.
    std::string msg = header(depth + 1, 0) + "\x00\x00\x01\x00\x01"s;
    std::size_t prev = 12;
    for (int i = 0; i < depth; ++i) {
      const std::size_t here = msg.size();
      // A pointer is two set bits followed by a 14-bit offset, high part first.
      msg += static_cast<char>(0xC0 | (prev >> 8));
      msg += static_cast<char>(prev & 0xFF);
      msg += "\x00\x01\x00\x01"s;
      prev = here;
    }
    return msg;
  };
  EXPECT_TRUE(parseResponse(chain(20)));
  // The limit is 32 jumps, so reading fails at the 33rd pointer, while 20 stay within it.
  EXPECT_FALSE(parseResponse(chain(40)));
}

}  // namespace
}  // namespace corvane::dns

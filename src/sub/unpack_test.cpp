/*
 * Checks that unpack takes off one layer of gzip or zlib and hands back the input unchanged when
 * it cannot. The first test runs a table of whole, joined, cut and damaged bodies, the second goes
 * through the zlib headers that different compression levels produce, and the third exercises the
 * output limit. Bodies are compressed on the spot with the zlib library and the shared helpers, so
 * no stored samples are needed.
 */
#include "sub/unpack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "sub/fetch.h"
#include "testing/compress.h"

namespace corvane::sub {
namespace {

using testing::gzip;
using testing::zlibCompress;

std::string zlibAtLevel(std::string_view data, int level) {
  // Goes in as the room available and comes out as the length written, hence the resize after the
  // call. compressBound gives the worst case, so compress2 does not run out of room.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), level),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(Unpack, Table) {
  const std::string text = "vmess://abc\nss://def\n";
  const std::string gz = gzip(text);
  const std::string z = zlibCompress(text);
  const std::string emptyZlib = zlibCompress("");
  const std::string emptyGzip = gzip("");
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // The two formats differ in what may follow the stream: after a gzip member only another whole
  // member will do, so xyz spoils the body, while a zlib stream simply ends. Cutting four bytes
  // takes half of the gzip trailer, so the text inflates but the end is not reached and the body
  // comes back as it was.
  const Case cases[] = {
      {"empty", "", ""},
      {"two bytes of gzip magic", "\x1f\x8b", "\x1f\x8b"},
      {"two bytes of zlib header", "\x78\x9c", "\x78\x9c"},
      {"plain text", text, text},
      {"gzip", gz, text},
      {"zlib 78 9C", z, text},
      {"two gzip members", gzip("first ") + gzip("second"), "first second"},
      {"garbage after a gzip member", gz + "xyz", gz + "xyz"},
      {"trailing zero after a gzip member", gz + std::string(1, '\0'), gz + std::string(1, '\0')},
      {"bytes after a zlib stream are not read", z + "xyz", text},
      {"gzip cut short", gz.substr(0, gz.size() - 4), gz.substr(0, gz.size() - 4)},
      {"gzip with damaged data", gz.substr(0, 12) + "\xff\xff\xff" + gz.substr(15),
       gz.substr(0, 12) + "\xff\xff\xff" + gz.substr(15)},
      {"gzip magic then junk", "\x1f\x8bjunk", "\x1f\x8bjunk"},
      {"zlib header then junk", "\x78\x9cjunk", "\x78\x9cjunk"},
      {"zlib inflating to nothing", emptyZlib, emptyZlib},
      {"gzip inflating to nothing", emptyGzip, emptyGzip},
      {"only one layer comes off", gzip(gz), gz},
      {"78 with another second byte", "\x78\x00zz", "\x78\x00zz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpack(c.in, kMaxBody), c.want) << c.what;
  }
}

TEST(Unpack, EveryZlibHeaderTheServersWrite) {
  const std::string text(1000, 'q');
  struct Case {
    int level;
    unsigned char second;
  };
  for (const Case& c : {Case{1, 0x01}, Case{2, 0x5E}, Case{6, 0x9C}, Case{9, 0xDA}}) {
    const std::string z = zlibAtLevel(text, c.level);
    // Makes sure the level really produced the intended header; otherwise the check below could
    // pass without covering that second byte.
    ASSERT_EQ(static_cast<unsigned char>(z[1]), c.second) << c.level;
    EXPECT_EQ(unpack(z, kMaxBody), text) << c.level;
  }
}

TEST(Unpack, OutputIsCapped) {
  const std::string text(10000, 'w');
  // All 10000 bytes fit in one 64 KiB output chunk, so the cut to 1234 happens when the chunk is
  // appended.
  EXPECT_EQ(unpack(gzip(text), 1234), std::string(1234, 'w'));
  EXPECT_EQ(unpack(zlibCompress(text), 10000), text);
  // Past the cap nothing more is read, so damage beyond it goes unseen.
  std::string gz = gzip(text);
  gz.resize(gz.size() - 8);  // no trailer
  EXPECT_EQ(unpack(gz, 5000), std::string(5000, 'w'));
  // With the limit out of reach, the missing trailer is noticed: the 10000 bytes come out, the
  // input ends before the stream does, and the body is returned unchanged.
  EXPECT_EQ(unpack(gz, 20000), gz);
}

}  // namespace
}  // namespace corvane::sub

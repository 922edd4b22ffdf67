#include "icon/icon.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/files.h"
#include "testing/test_paths.h"

namespace corvane::testing {
extern const char* const kIconOutputDir;
}

namespace corvane::icon {
namespace {

constexpr RGBA kGreen{34, 197, 94, 255};
constexpr RGBA kRed{239, 68, 68, 255};

std::uint32_t be32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | std::uint8_t(s[at + i]);
  return v;
}

int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A reader of 8-bit RGBA PNG files, written from the format rather than
// from our writer: chunk CRCs checked, every row filter undone.
Picture decodePNG(std::string_view png) {
  Picture pic;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  int width = 0, height = 0;
  bool ended = false;
  for (std::size_t at = 8; at + 12 <= png.size() && !ended;) {
    const std::uint32_t len = be32(png, at);
    const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, len);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(be32(png, at + 8 + len), crc) << type;
    if (type == "IHDR") {
      width = int(be32(data, 0));
      height = int(be32(data, 4));
      EXPECT_EQ(data.substr(8), std::string_view("\x08\x06\0\0\0", 5));
    } else if (type == "IDAT") {
      idat += data;
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(width, height);
  const std::size_t stride = 4 * std::size_t(width);
  std::string raw(height * (stride + 1), '\0');
  uLongf rawLen = raw.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  EXPECT_EQ(rawLen, raw.size());
  std::vector<std::uint8_t> cur(stride), prev(stride, 0);
  pic.size = width;
  for (int y = 0; y < height; ++y) {
    const std::size_t row = y * (stride + 1);
    const int filter = std::uint8_t(raw[row]);
    for (std::size_t i = 0; i < stride; ++i) {
      const int x = std::uint8_t(raw[row + 1 + i]);
      const int a = i >= 4 ? cur[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
      const int pred = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
      cur[i] = std::uint8_t(x + pred);
    }
    for (int x = 0; x < width; ++x)
      pic.pixels.push_back(RGBA{cur[4 * x], cur[4 * x + 1], cur[4 * x + 2], cur[4 * x + 3]});
    prev = cur;
  }
  return pic;
}

double distToDot(int x, int y, int n) { return std::hypot((x + 0.5) / n - 0.79, (y + 0.5) / n - 0.79); }
// Half the diagonal of a pixel, as a fraction of the side: a pixel whose
// centre lies further than this inside (or outside) a circle has all its
// samples inside (or outside) it.
double halfDiagonal(int n) { return std::sqrt(0.5) / n; }

TEST(Draw, SmallIconHasClearCornersOpaquePadAndLighterTop) {
  const Picture p = Draw(16);
  ASSERT_EQ(p.size, 16);
  for (auto [x, y] : std::array<std::pair<int, int>, 4>{{{0, 0}, {15, 0}, {0, 15}, {15, 15}}}) {
    EXPECT_EQ(p.at(x, y).a, 0) << x << "," << y;
  }
  // The heart of the pad, (0.5, 0.7) of the upright paw, lies at about
  // (0.367, 0.633) once the paw is scaled and turned.
  EXPECT_EQ(p.at(5, 10).a, 255);
  EXPECT_EQ(p.at(4, 9).a, 255);
  // Every drawn pixel is of the pink gradient: full red, green falling
  // from the top row to the bottom one.
  int topGreen = -1, bottomGreen = -1;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      if (p.at(x, y).a == 0) continue;
      EXPECT_EQ(p.at(x, y).r, 255);
      if (topGreen < 0) topGreen = p.at(x, y).g;
      bottomGreen = p.at(x, y).g;
    }
  }
  EXPECT_GT(topGreen, bottomGreen);
  EXPECT_LE(topGreen, 163);
  EXPECT_GE(bottomGreen, 92);
}

TEST(Draw, AlphaIsCoverageOfSixteenSamplesRoundedHalfAwayFromZero) {
  // k of 16 samples: k * 255 / 16, rounded; 8 of 16 is 127.5 and gives 128.
  std::set<int> allowed;
  for (int k = 0; k <= 16; ++k) allowed.insert(int(std::lround(k * 255.0 / 16)));
  ASSERT_TRUE(allowed.count(128));
  ASSERT_FALSE(allowed.count(127));
  std::set<int> seen;
  for (int n : {16, 20, 24, 32, 48}) {
    for (const auto& px : Draw(n).pixels) {
      EXPECT_TRUE(allowed.count(px.a)) << int(px.a) << " at size " << n;
      seen.insert(px.a);
    }
  }
  EXPECT_GT(seen.size(), 10u);  // the edges are smoothed, not cut hard
}

TEST(Draw, PawIsTurnedClockwiseWithToesToTheTopRight) {
  // The paw is mirror-symmetric about its own upright axis; turned by 45
  // degrees clockwise that axis runs from the lower left to the upper
  // right, so the coverage mirrors across the line y = 1 - x.
  const int n = 48;
  const Picture p = Draw(n);
  int asymmetric = 0, otherDiagonal = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      asymmetric += std::abs(p.at(x, y).a - p.at(n - 1 - y, n - 1 - x).a) > 16;
      otherDiagonal += p.at(x, y).a != p.at(y, x).a;
    }
  }
  EXPECT_EQ(asymmetric, 0);
  EXPECT_GT(otherDiagonal, 0);
  // The toes (small shapes at the paw's top) sit in the upper right
  // quadrant, away from the heavy pad in the lower left.
  int upperRight = 0, upperLeft = 0;
  for (int y = 0; y < n / 2; ++y) {
    for (int x = 0; x < n / 2; ++x) {
      upperLeft += p.at(x, y).a;
      upperRight += p.at(n / 2 + x, y).a;
    }
  }
  EXPECT_GT(upperRight, upperLeft);
}

TEST(Draw, DotIsSolidAndRingIsClear) {
  for (int n : {16, 32, 48}) {
    for (RGBA dot : {kGreen, kRed, RGBA{34, 197, 94, 0}}) {
      const Picture p = Draw(n, dot);
      int dotPixels = 0;
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          const double d = distToDot(x, y, n);
          const RGBA px = p.at(x, y);
          if (d + halfDiagonal(n) <= 0.19) {
            // Wholly inside the dot: its colour, opaque whatever the
            // given alpha.
            EXPECT_EQ(px, (RGBA{dot.r, dot.g, dot.b, 255})) << n << ": " << x << "," << y;
            ++dotPixels;
          } else if (d - halfDiagonal(n) > 0.19 && d + halfDiagonal(n) <= 0.26) {
            EXPECT_EQ(px.a, 0) << "ring " << n << ": " << x << "," << y;
          }
        }
      }
      EXPECT_GT(dotPixels, 0) << n;
    }
  }
}

TEST(Draw, DotOnlyChangesItsCorner) {
  const int n = 32;
  const Picture plain = Draw(n), dotted = Draw(n, kGreen);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (distToDot(x, y, n) - halfDiagonal(n) > 0.26) {
        EXPECT_EQ(plain.at(x, y), dotted.at(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(PNG, DecodesToTheDrawnPixels) {
  for (int n : {1, 16, 48}) {
    const Picture want = Draw(n, kRed);
    const Picture got = decodePNG(PNG(n, kRed));
    ASSERT_EQ(got.size, n);
    EXPECT_TRUE(got.pixels == want.pixels) << n;
  }
}

TEST(ICO, PacksOnePNGPerSizeInOrder) {
  const std::array<int, 5> sizes{16, 20, 24, 32, 48};
  auto ico = ICO(sizes, kGreen);
  ASSERT_TRUE(ico) << ico.error().message();
  const std::string& f = *ico;
  EXPECT_EQ(le(f, 0, 2), 0u);
  EXPECT_EQ(le(f, 2, 2), 1u);
  ASSERT_EQ(le(f, 4, 2), 5u);
  std::uint32_t expectOffset = 86;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    EXPECT_EQ(le(f, e, 1), std::uint32_t(sizes[i]));
    EXPECT_EQ(le(f, e + 1, 1), std::uint32_t(sizes[i]));
    EXPECT_EQ(le(f, e + 2, 2), 0u);  // colour count, reserved
    EXPECT_EQ(le(f, e + 4, 2), 1u);
    EXPECT_EQ(le(f, e + 6, 2), 32u);
    const std::uint32_t len = le(f, e + 8, 4), offset = le(f, e + 12, 4);
    EXPECT_EQ(offset, expectOffset);
    ASSERT_LE(offset + len, f.size());
    const Picture got = decodePNG(std::string_view(f).substr(offset, len));
    EXPECT_TRUE(got.pixels == Draw(sizes[i], kGreen).pixels) << sizes[i];
    expectOffset += len;
  }
  EXPECT_EQ(expectOffset, f.size());
}

TEST(ICO, LargeSizesAreWrittenAsZeroAndBadSizesRefused) {
  const std::array<int, 2> sizes{256, 8};
  auto ico = ICO(sizes);
  ASSERT_TRUE(ico);
  EXPECT_EQ(le(*ico, 6, 1), 0u);
  EXPECT_EQ(le(*ico, 7, 1), 0u);
  EXPECT_EQ(decodePNG(std::string_view(*ico).substr(le(*ico, 6 + 12, 4), le(*ico, 6 + 8, 4))).size, 256);
  EXPECT_EQ(le(*ico, 22, 1), 8u);
  for (int bad : {0, -1, 65536}) {
    const std::array<int, 1> one{bad};
    EXPECT_FALSE(ICO(one)) << bad;
  }
}

// Writes the icon of every state for a person to look at.
TEST(PNG, WritesEveryStateForReview) {
  const std::filesystem::path dir = common::pathFromUtf8(testing::kIconOutputDir);
  std::filesystem::create_directories(dir);
  const std::array<std::pair<const char*, std::optional<RGBA>>, 3> states{
      {{"off", std::nullopt}, {"system", kGreen}, {"tun", kRed}}};
  for (const auto& [name, dot] : states) {
    for (int n : {16, 20, 24, 32, 48, 256}) {
      const auto file = dir / (std::string(name) + "-" + std::to_string(n) + ".png");
      ASSERT_TRUE(common::writeFile(file, PNG(n, dot)));
      auto back = common::readFile(file);
      ASSERT_TRUE(back);
      EXPECT_EQ(decodePNG(*back).size, n);
    }
  }
}

}  // namespace
}  // namespace corvane::icon

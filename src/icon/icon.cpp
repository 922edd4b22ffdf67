/*
 * Draws the icon by point sampling and packs it into files. Draw tests sixteen points per pixel
 * against the dot, the clear ring and the paw, and turns the hit counts into colour and alpha. PNG
 * encodes that picture, and ICO puts one PNG per size behind a directory of offsets. Shapes are
 * given as fractions of the side with y pointing down, so the same constants serve every size.
 */
#include "icon/icon.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "icon/png.h"

namespace corvane::icon {
namespace {

struct Ellipse {
  double cx, cy, rx, ry, turn;  // turn in degrees, positive clockwise on screen
};

// In the paw's own frame, before the whole paw is scaled and turned.
constexpr std::array<Ellipse, 8> kPaw{{
    {0.5, 0.7, 0.19, 0.19, 0},
    {0.385, 0.64, 0.145, 0.145, 0},
    {0.615, 0.64, 0.145, 0.145, 0},
    {0.5, 0.675, 0.25, 0.17, 0},
    {0.2, 0.405, 0.085, 0.115, -28},
    {0.375, 0.23, 0.092, 0.125, -10},
    {0.625, 0.23, 0.092, 0.125, 10},
    {0.8, 0.405, 0.085, 0.115, 28},
}};

constexpr double kScale = 0.94;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDotX = 0.79, kDotY = 0.79, kDotR = 0.19, kRingR = 0.26;
constexpr double kTop[3] = {255, 163, 200};
constexpr double kBottom[3] = {255, 92, 154};
constexpr int kSamples = 4;  // per side of a pixel

// The sample turned back by the paw's 45 degrees.
const double kCos = std::cos(-45.0 * kPi / 180.0);
const double kSin = std::sin(-45.0 * kPi / 180.0);

// Turns the point back into the ellipse's own axes instead of turning the ellipse; points on the
// edge count as inside.
bool inEllipse(const Ellipse& e, double px, double py) {
  const double phi = -e.turn * kPi / 180.0;
  const double dx = px - e.cx, dy = py - e.cy;
  const double u = std::cos(phi) * dx - std::sin(phi) * dy;
  const double v = std::sin(phi) * dx + std::cos(phi) * dy;
  return u * u / (e.rx * e.rx) + v * v / (e.ry * e.ry) <= 1;
}

// Undoes the paw's scale and turn on the sample, so the ellipses can stay in their upright frame.
// The pad centre (0.5, 0.7) is thus hit by samples near (0.367, 0.633). Overlapping ellipses count
// once, as the first hit returns.
bool inPaw(double sx, double sy) {
  const double fx = (sx - 0.5) / kScale, fy = (sy - 0.5) / kScale;
  const double px = 0.5 + kCos * fx - kSin * fy;
  const double py = 0.5 + kSin * fx + kCos * fy;
  for (const auto& e : kPaw) {
    if (inEllipse(e, px, py)) return true;
  }
  return false;
}

// Low byte first, as the ICO format needs, whatever the byte order of the machine.
void putU16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void putU32(std::string& out, std::uint32_t v) {
  putU16(out, v & 0xFFFF);
  putU16(out, v >> 16);
}

}  // namespace

Picture Draw(int size, std::optional<RGBA> dot) {
  Picture pic;
  if (size <= 0) return pic;
  pic.size = size;
  pic.pixels.resize(static_cast<std::size_t>(size) * size);
  const double n = size;
  for (int y = 0; y < size; ++y) {
    const double t = (y + 0.5) / n;
    double grad[3];
    // Taken at the middle of the row. At size 16 the top row has t = 0.03125, so green is 163 - 71
    // * 0.03125 = 160.78, stored as 160.
    for (int c = 0; c < 3; ++c) grad[c] = kTop[c] + (kBottom[c] - kTop[c]) * t;
    for (int x = 0; x < size; ++x) {
      int paw = 0, dotHits = 0;
      for (int i = 0; i < kSamples; ++i) {
        for (int j = 0; j < kSamples; ++j) {
          const double sx = (x + (j + 0.5) * 0.25) / n;
          const double sy = (y + (i + 0.5) * 0.25) / n;
          if (dot) {
            const double d = std::hypot(sx - kDotX, sy - kDotY);
            // The dot is tested before the ring because the ring's radius covers the dot as well.
            // Each sample counts for the dot, the paw or neither, so the two coverages never add
            // up to more than 1.
            if (d <= kDotR) {
              ++dotHits;
              continue;
            }
            if (d <= kRingR) continue;  // the clear ring around the dot
          }
          paw += inPaw(sx, sy);
        }
      }
      const double pawCov = paw / 16.0, dotCov = dotHits / 16.0;
      double col[3] = {grad[0], grad[1], grad[2]};
      double cov = pawCov;
      if (dotCov > 0) {
        const double dc[3] = {double(dot->r), double(dot->g), double(dot->b)};
        // Colours are weighted by coverage and divided by the total, because the pixels are not
        // premultiplied. With 4 paw and 4 dot samples the colour is the plain average, and alpha
        // is 127.5 rounded to 128.
        for (int c = 0; c < 3; ++c) col[c] = (col[c] * pawCov + dc[c] * dotCov) / (pawCov + dotCov);
        cov = pawCov + dotCov;
      }
      pic.pixels[static_cast<std::size_t>(y) * size + x] =
          RGBA{static_cast<std::uint8_t>(col[0]), static_cast<std::uint8_t>(col[1]), static_cast<std::uint8_t>(col[2]),
               static_cast<std::uint8_t>(std::lround(cov * 255))};
    }
  }
  return pic;
}

std::string PNG(int size, std::optional<RGBA> dot) { return encodePNG(Draw(size, dot)); }

common::Result<std::string> ICO(std::span<const int> sizes, std::optional<RGBA> dot) {
  std::vector<std::string> images;
  images.reserve(sizes.size());
  for (int s : sizes) {
    if (s < 1 || s > 0xFFFF) return common::fail("icon: size " + std::to_string(s) + " out of range");
    images.push_back(PNG(s, dot));
  }
  std::string out;
  putU16(out, 0);  // reserved
  putU16(out, 1);  // icon
  putU16(out, static_cast<unsigned>(images.size()));
  // The images start after the 6-byte header and one 16-byte entry per image: five images give 6 +
  // 80 = 86.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int s = sizes[i];
    // The field is one byte; a plain cast would turn 300 into 44.
    const char side = s >= 256 ? 0 : static_cast<char>(s);
    out += side;      // width
    out += side;      // height
    out += '\0';      // colour count
    out += '\0';      // reserved
    putU16(out, 1);   // planes
    putU16(out, 32);  // bits per pixel
    putU32(out, static_cast<std::uint32_t>(images[i].size()));
    putU32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // Same order as the entries and nothing in between, or the offsets written above would point to
  // the wrong bytes.
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace corvane::icon

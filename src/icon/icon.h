#pragma once
// The program's notification-area icon, drawn rather than loaded: a paw of
// eight ellipses with a vertical pink gradient, turned by 45 degrees, with
// an optional status dot in the lower right corner. Drawn at any square
// size, encoded as PNG, and packed as several sizes into one Windows icon
// (ICO) file whose images are PNG files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::icon {

struct RGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// A square picture of non-premultiplied RGBA pixels, row by row from the top.
struct Picture {
  int size = 0;
  std::vector<RGBA> pixels;  // size * size

  const RGBA& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * size + x]; }
};

// The paw at size x size pixels; with a dot its red, green and blue are
// used (its alpha is not).
Picture Draw(int size, std::optional<RGBA> dot = std::nullopt);

// The PNG file of Draw's picture (zlib's default compression).
std::string PNG(int size, std::optional<RGBA> dot = std::nullopt);

// A Windows icon file with one PNG image per size, in the order given;
// 256 and more are written as 0 in the entry. A size outside 1..65535 is
// an error.
[[nodiscard]] common::Result<std::string> ICO(std::span<const int> sizes, std::optional<RGBA> dot = std::nullopt);

}  // namespace corvane::icon

/*
 * Packs a square picture into one PNG text: the pixels become filtered rows, zlib squeezes them,
 * and the result goes out between a header chunk and an empty end chunk. Each chunk is appended to
 * the same growing string, so the order of the calls is the order in the file.
 */
#include "icon/png.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace corvane::icon {
namespace {

void putU32BE(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the checksum below covers type and data. That is why
  // start is taken after the length is written.
  putU32BE(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out += type;
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  putU32BE(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::string encodePNG(const Picture& pic) {
  const auto n = static_cast<std::size_t>(pic.size);
  // Each row: its filter byte (0, none), then the pixels.
  std::string raw;
  // For a size of 16 this is 16 * (1 + 64) = 1040 bytes, so the loops never reallocate.
  raw.reserve(n * (1 + 4 * n));
  for (std::size_t y = 0; y < n; ++y) {
    raw += '\0';
    for (std::size_t x = 0; x < n; ++x) {
      const RGBA& p = pic.pixels[y * n + x];
      raw += static_cast<char>(p.r);
      raw += static_cast<char>(p.g);
      raw += static_cast<char>(p.b);
      raw += static_cast<char>(p.a);
    }
  }
  // packedSize goes in as the room available and comes back as the bytes used; the resize below
  // cuts off the rest.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    // Only a lack of memory makes compress2 fail on a buffer of compressBound.
    throw std::bad_alloc();
  }
  packed.resize(packedSize);

  std::string header;
  putU32BE(header, static_cast<std::uint32_t>(n));
  putU32BE(header, static_cast<std::uint32_t>(n));
  header += '\x08';  // bit depth
  header += '\x06';  // colour type: RGBA
  header += '\0';    // compression
  header += '\0';    // filter method
  header += '\0';    // no interlace

  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace corvane::icon

#include "sub/unpack.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace corvane::sub {
namespace {

enum class Kind { None, Gzip, Zlib };

Kind kindOf(const std::string& body) {
  const auto b0 = static_cast<unsigned char>(body[0]);
  const auto b1 = static_cast<unsigned char>(body[1]);
  if (b0 == 0x1F && b1 == 0x8B) return Kind::Gzip;
  if (b0 == 0x78 && (b1 == 0x01 || b1 == 0x5E || b1 == 0x9C || b1 == 0xDA)) return Kind::Zlib;
  return Kind::None;
}

struct Inflater {
  z_stream z{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

// The inflated bytes (at most maxOut), or nullopt when the stream fails
// before maxOut bytes came out.
std::optional<std::string> inflateAll(const std::string& body, Kind kind, std::size_t maxOut) {
  Inflater in;
  in.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  in.z.avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), UINT32_MAX));
  const int windowBits = kind == Kind::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&in.z, windowBits) != Z_OK) return std::nullopt;
  in.open = true;

  std::string out;
  char buf[64 * 1024];
  for (;;) {
    in.z.next_out = reinterpret_cast<Bytef*>(buf);
    in.z.avail_out = sizeof buf;
    const int rc = inflate(&in.z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - in.z.avail_out;
    out.append(buf, std::min(produced, maxOut - out.size()));
    if (out.size() >= maxOut) return out;  // enough: what follows is never read
    if (rc == Z_STREAM_END) {
      // A zlib stream ends here (trailing bytes are not read); a gzip
      // stream may hold another member, which must be a whole one.
      if (kind == Kind::Zlib || in.z.avail_in == 0) return out;
      if (inflateReset(&in.z) != Z_OK) return std::nullopt;
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with input left cannot happen with room in the output,
    // so it means the input ended inside the stream.
    return std::nullopt;
  }
}

}  // namespace

std::string unpack(std::string body, std::size_t maxOut) {
  if (body.size() < 3) return body;
  const Kind kind = kindOf(body);
  if (kind == Kind::None) return body;
  auto inflated = inflateAll(body, kind, maxOut);
  if (!inflated || inflated->empty()) return body;
  return std::move(*inflated);
}

}  // namespace corvane::sub

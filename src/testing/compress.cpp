#include "testing/compress.h"

#include <zlib.h>

#include <stdexcept>

namespace corvane::testing {
namespace {

// Test helpers may throw: a failure here is a broken test, not a result.
std::string deflateWith(std::string_view data, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string gzip(std::string_view data) { return deflateWith(data, 15 + 16); }

// The default level writes the common 78 9C header.
std::string zlibCompress(std::string_view data) { return deflateWith(data, 15); }

}  // namespace corvane::testing

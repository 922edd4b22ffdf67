#pragma once
// Compressed forms of test bodies (zlib).

#include <string>
#include <string_view>

namespace corvane::testing {

// One gzip member holding data.
std::string gzip(std::string_view data);
// A zlib stream (78 9C header) holding data.
std::string zlibCompress(std::string_view data);

}  // namespace corvane::testing

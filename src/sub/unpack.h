#pragma once
// Removes one layer of gzip or zlib compression that a subscription server
// applied to the body itself (without a content encoding).

#include <cstddef>
#include <string>

namespace corvane::sub {

// The body inflated when it begins like a gzip stream (1F 8B) or a zlib
// stream (78 followed by 01, 5E, 9C or DA); several gzip members inflate as
// one. Output beyond maxOut is cut off. A body under 3 bytes, any other
// body, a stream that fails to inflate anywhere (bad header, damage,
// garbage after a gzip member, a preset dictionary) and a stream that
// inflates to nothing all come back as they were.
std::string unpack(std::string body, std::size_t maxOut);

}  // namespace corvane::sub

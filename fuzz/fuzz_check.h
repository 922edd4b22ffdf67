// What every harness needs: the input as text, and a check that stops the
// run with a message when a property does not hold (libFuzzer then keeps
// the input as a crash).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Kept out of line of the callers' branches so a failing property names
// itself in the crash report.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// For round trips: shows both texts, which says more than the input alone.
inline void checkSame(std::string_view first, std::string_view second, const char* what) {
  if (first == second) return;
  std::fprintf(stderr, "first:\n%.*s\nsecond:\n%.*s\n", static_cast<int>(first.size()), first.data(),
               static_cast<int>(second.size()), second.data());
  fail(what);
}

}  // namespace corvane::fuzz

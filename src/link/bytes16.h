#pragma once
// Sixteen bytes compared at once, for the checks that look at a whole
// link: GCC and Clang vector code, which every x86-64 runs. Where the
// target has SSE2 (every x86-64 does) a comparison's lanes are read as a
// mask in one instruction.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::link {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#if defined(__SSE2__)
// A comparison's result as a bit per lane, in one instruction.
template <class Lanes>
unsigned laneBits(const Lanes& lanes) {
  static_assert(sizeof lanes == sizeof(__m128i));
  return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(lanes)));
}

// Whether any lane of a comparison's result is set.
template <class Lanes>
bool anyLane(const Lanes& lanes) {
  return laneBits(lanes) != 0;
}

// The first set lane of a comparison's result that has one.
template <class Lanes>
std::size_t firstLane(const Lanes& lanes) {
  return static_cast<std::size_t>(std::countr_zero(laneBits(lanes)));
}
#else
// The lane numbers below count bytes from the low end of each half.
static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian words");

// Whether any lane of a comparison's result is set.
template <class Lanes>
bool anyLane(const Lanes& lanes) {
  std::uint64_t halves[2];
  static_assert(sizeof lanes == sizeof halves);
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The first set lane of a comparison's result that has one.
template <class Lanes>
std::size_t firstLane(const Lanes& lanes) {
  std::uint64_t halves[2];
  static_assert(sizeof lanes == sizeof halves);
  std::memcpy(halves, &lanes, sizeof halves);
  return halves[0] != 0 ? static_cast<std::size_t>(std::countr_zero(halves[0]) / 8)
                        : 8 + static_cast<std::size_t>(std::countr_zero(halves[1]) / 8);
}
#endif

// The first set lane at or after lane from (< 16), or 16 when there is
// none: for a last block loaded to end with the text, overlapping bytes
// already looked at.
template <class Lanes>
std::size_t firstLaneFrom(const Lanes& lanes, std::size_t from) {
#if defined(__SSE2__)
  const unsigned bits = laneBits(lanes) >> from;
  return bits != 0 ? from + static_cast<std::size_t>(std::countr_zero(bits)) : 16;
#else
  std::uint64_t halves[2];
  static_assert(sizeof lanes == sizeof halves);
  std::memcpy(halves, &lanes, sizeof halves);
  if (from < 8) {
    halves[0] &= ~std::uint64_t{0} << (8 * from);
  } else {
    halves[0] = 0;
    halves[1] &= ~std::uint64_t{0} << (8 * (from - 8));
  }
  if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0]) / 8);
  if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1]) / 8);
  return 16;
#endif
}

}  // namespace corvane::link

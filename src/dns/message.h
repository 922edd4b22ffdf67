#pragma once
// DNS messages of the small client: a query for one name, and the reading
// of an answer from a server, which is outside input. Every read is checked
// against the message's end, name compression may only point backwards and
// is followed a bounded number of times, and the counts of the header are
// never trusted beyond the bytes that are there.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kClassIN = 1;
// A message over UDP without extensions, and the most a TCP frame carries.
inline constexpr std::size_t kMaxUdpMessage = 512;
inline constexpr std::size_t kMaxMessage = 65535;

// The query for the A records of name (recursion desired). The name is an
// ASCII host name, with or without one trailing ".": labels of 1 to 63
// bytes, 255 bytes in all on the wire.
[[nodiscard]] common::Result<std::string> buildQuery(std::uint16_t id, std::string_view name,
                                                     std::uint16_t type = kTypeA);

struct Response {
  std::uint16_t id = 0;
  bool isResponse = false;  // the QR bit
  bool truncated = false;   // the TC bit: the answer did not fit, ask over TCP
  int rcode = 0;
  std::string question;  // the first question's name, lower-case, without the final "."
  // The addresses of the A records of the answer section, in order.
  std::vector<std::array<std::uint8_t, 4>> a;
};

// Reads a message. A malformed one is an error; records of other types are
// passed over.
[[nodiscard]] common::Result<Response> parseResponse(std::string_view msg);

}  // namespace corvane::dns

#pragma once
// The client of the core's Clash-compatible control interface on loopback:
// a fixed set of endpoints, each bounded by its own time limit within the
// caller's context, JSON bodies, and one rule for turning a failed answer
// into an error text (the core's "message", else "HTTP <status>").
//
// An API keeps no state between calls and is shared read-only by every task
// that holds the core's process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/connections.h"
#include "core/context.h"

namespace corvane::core {

class API {
 public:
  // addr: "127.0.0.1:<port>"; an empty secret sends no Authorization header.
  API(std::string addr, std::string secret) : Addr(std::move(addr)), Secret(std::move(secret)) {}

  const std::string Addr;
  const std::string Secret;

  // GET /version within 1 s: status 200 with a JSON object.
  [[nodiscard]] common::Status Ping(const Context& ctx) const;
  // PUT /proxies/<group> {"name": member} within 3 s: any status below 300.
  [[nodiscard]] common::Status SelectProxy(const Context& ctx, std::string_view group, std::string_view member) const;
  // GET /proxies/<group> within 3 s: the member tag in "now" (empty when
  // absent).
  [[nodiscard]] common::Result<std::string> SelectedProxy(const Context& ctx, std::string_view group) const;
  // GET /group/<group>/delay?timeout=<ms> within ms + 2 s: status 200 with a
  // JSON object, whose content is not used.
  [[nodiscard]] common::Status TestGroup(const Context& ctx, std::string_view group, std::int64_t timeoutMs) const;
  // GET /connections within 3 s; a missing or null list becomes empty.
  [[nodiscard]] common::Result<core::Connections> Connections(const Context& ctx) const;
  // DELETE /connections/<id>, or every connection when id is empty, within
  // 3 s; the answer's status is not examined.
  [[nodiscard]] common::Status CloseConnection(const Context& ctx, std::string_view id) const;
  // GET /traffic, then one callback per line with the core's (up, down)
  // figures until the stream ends (nothing), reading fails or the context
  // ends (the error). Lines that are not a JSON object with integer "up" and
  // "down" are skipped; a line over 64 KiB ends the stream with an error.
  [[nodiscard]] common::Status StreamTraffic(const Context& ctx,
                                             const std::function<void(std::int64_t up, std::int64_t down)>& fn) const;
};

// An API of its own for the control interface at addr.
std::shared_ptr<const API> NewAPI(std::string addr, std::string secret);

// The limits of the calls above.
inline constexpr auto kPingTimeout = std::chrono::seconds(1);
inline constexpr auto kCallTimeout = std::chrono::seconds(3);
inline constexpr auto kTestGroupExtra = std::chrono::seconds(2);
// Longest traffic line and longest error body looked at.
inline constexpr std::size_t kMaxTrafficLine = 64 * 1024;
inline constexpr std::size_t kMaxErrorBody = 4096;

}  // namespace corvane::core

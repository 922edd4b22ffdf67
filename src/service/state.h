#pragma once
// service.json in the service folder: who installed the service and the
// program each user starts at log-on. The service program reads and writes
// it through the same functions.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::service {

inline constexpr std::string_view kStateFile = "service.json";

struct User {
  // Full path of the program started in this user's session at log-on.
  std::string autostart{};
  friend bool operator==(const User&, const User&) = default;
};

struct State {
  // Version of the desktop program that installed the service.
  std::string version{};
  // User SID string -> entry.
  std::map<std::string, User> users{};
  friend bool operator==(const State&, const State&) = default;
};

// The state in folder dir. A missing or unreadable file, or one that is not
// a valid state, gives an empty state: no admitted users.
State loadState(const std::filesystem::path& dir);
// Writes the state (two-space indent, mode 0600) through service.json.tmp
// renamed over service.json.
[[nodiscard]] common::Status save(const State& st, const std::filesystem::path& dir);

void writeJson(common::JsonWriter& w, const User& v);
void writeJson(common::JsonWriter& w, const State& v);
[[nodiscard]] common::Status readValue(const common::json& v, User& out);
[[nodiscard]] common::Status readValue(const common::json& v, State& out);

}  // namespace corvane::service

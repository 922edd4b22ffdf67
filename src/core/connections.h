#pragma once
// The core's live connections as its control interface reports them, with
// the routing step that matched (filled by the connection monitor, never by
// the control client).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace corvane::core {

struct ConnMetadata {
  std::string network;
  std::string type;
  std::string sourceIP;
  std::string destinationIP;
  std::string sourcePort;
  std::string destinationPort;
  std::string host;
  std::string processPath;
};

struct ConnMatch {
  std::string source;
  std::string scene{};                // left out of JSON when empty
  std::string name{};                 // left out when empty
  std::string app{};                  // left out when empty
  std::string kind{};                 // left out when empty
  std::vector<std::string> values{};  // left out when empty
  int count = 0;                      // left out when zero
};

struct Connection {
  std::string id;
  ConnMetadata metadata;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::optional<ConnMatch> match;  // left out when absent
};

struct Connections {
  std::int64_t downloadTotal = 0;
  std::int64_t uploadTotal = 0;
  std::int64_t memory = 0;
  std::vector<Connection> connections;
};

// Reading with the JSON record rules (common/json.h). Unlisted keys of the
// core's answer are ignored.
[[nodiscard]] common::Status readValue(const common::json& v, ConnMetadata& out);
[[nodiscard]] common::Status readValue(const common::json& v, ConnMatch& out);
[[nodiscard]] common::Status readValue(const common::json& v, Connection& out);
[[nodiscard]] common::Status readValue(const common::json& v, Connections& out);

// Writing, fields in the order above; lists are written as [] when empty.
void writeJson(common::JsonWriter& w, const ConnMetadata& v);
void writeJson(common::JsonWriter& w, const ConnMatch& v);
void writeJson(common::JsonWriter& w, const Connection& v);
void writeJson(common::JsonWriter& w, const Connections& v);

}  // namespace corvane::core

#pragma once
// The pipe protocol between the desktop program and the privileged service,
// shared by both ends: one JSON object per line, ended by a line feed; the
// client writes Request lines, the service writes Reply lines. A connection
// carries any number of hello and autostart exchanges, or one start whose
// connection then belongs to the run until its end.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::service {

inline constexpr std::string_view kServiceName = "CorvaneService";
inline constexpr std::string_view kDisplayName = "Corvane Service";
inline constexpr std::string_view kDescription =
    "Runs the sing-box core for Corvane in TUN mode, and starts Corvane when its users log on.";
// The protocol number the service reports; the desktop program uses a
// service only when it reports exactly this.
inline constexpr int kProtocol = 1;

// Request operations.
inline constexpr std::string_view kOpHello = "hello";
inline constexpr std::string_view kOpAutostart = "autostart";
inline constexpr std::string_view kOpStart = "start";
inline constexpr std::string_view kOpStop = "stop";

// A JSON document that travels embedded (as the value itself, not as a
// string). Left out when absent; any value is kept when read, so the
// receiver decides what it accepts.
struct EmbeddedJson {
  std::optional<common::json> value{};
};

// Bytes that travel as padded standard base64 text.
struct Bytes {
  std::string data{};
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Request {
  std::string op{};
  // start: the whole configuration document.
  EmbeddedJson config{};
  // start: rule-set file base name -> the file's bytes.
  std::map<std::string, Bytes> ruleSets{};
  // autostart: full path of the program to start at log-on.
  std::string path{};
  // autostart: set (true) or clear.
  bool enabled = false;
};

// The service as it reports itself; every key is always written.
struct Status {
  std::string version{};
  int protocol = 0;
  std::string dir{};
  // Lower-case hex SHA-256 of the service's core executable; empty when it
  // was unreadable.
  std::string coreHash{};
  // A core runs, for whichever user.
  bool running = false;
  // The calling user's log-on program; empty when none.
  std::string autostart{};
  friend bool operator==(const Status&, const Status&) = default;
};

struct Reply {
  std::string error{};
  std::optional<Status> status{};
  // True in the first reply of a successful start.
  bool started = false;
  // One output line of the core during a run.
  std::string log{};
  // The last reply of a run: present (even empty, a clean exit) means the
  // core has ended.
  std::optional<std::string> exit{};
};

// The message as one compact JSON line with its line feed. Keys with empty
// values are left out (Status keeps all of its keys; exit is kept when set).
[[nodiscard]] common::Result<std::string> encodeLine(const Request& r);
[[nodiscard]] common::Result<std::string> encodeLine(const Reply& r);

// Reads one line (without its line end) as a message: keys matched exactly,
// then without regard to ASCII case; unknown keys ignored; a wrong type, or
// a line that is not one JSON object, is an error.
[[nodiscard]] common::Result<Request> decodeRequest(std::string_view line);
[[nodiscard]] common::Result<Reply> decodeReply(std::string_view line);

// Record readers and writers for the field tables (found by lookup on the
// record's namespace).
void writeJson(common::JsonWriter& w, const EmbeddedJson& v);
void writeJson(common::JsonWriter& w, const Bytes& v);
void writeJson(common::JsonWriter& w, const Status& v);
bool isEmptyValue(const EmbeddedJson& v);
[[nodiscard]] common::Status readValue(const common::json& v, EmbeddedJson& out);
[[nodiscard]] common::Status readValue(const common::json& v, Bytes& out);
[[nodiscard]] common::Status readValue(const common::json& v, Status& out);
[[nodiscard]] common::Status readValue(const common::json& v, Request& out);
[[nodiscard]] common::Status readValue(const common::json& v, Reply& out);

}  // namespace corvane::service

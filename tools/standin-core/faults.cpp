/*
 * Turns environment variables into one Faults value, and keeps a start counter in a file.
 * readFaults takes its variables through small helpers: env treats unset and empty alike, envInt
 * and envFlag convert the text, and splitList cuts comma lists. A number or host entry that does
 * not read ends the call with a message that names the variable, so the caller gets either a
 * complete Faults or an error. Switches that are absent keep the struct's defaults.
 */
#include "faults.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace standin {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Has three outcomes: an empty optional when unset, the number, or an error. from_chars must stop
// exactly at the end of the text, so "5s" is refused just like "-1" or a value too large for int.
std::expected<std::optional<int>, std::string> envInt(const char* name) {
  auto text = env(name);
  if (!text) return std::optional<int>{};
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size() || value < 0) {
    return std::unexpected(std::string(name) + " is not a non-negative integer: " + *text);
  }
  return value;
}

// Any other text switches the flag on, even "no" or "FALSE".
bool envFlag(const char* name) {
  auto text = env(name);
  return text && *text != "0" && *text != "false";
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // At start == size the item is empty and gets dropped, so "a, b," gives "a" and "b".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// An IPv4 or IPv6 address literal, the only values the name table can use.
bool isAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::expected<Faults, std::string> readFaults() {
  Faults f;
  auto readInt = [](const char* name, auto assign) -> std::expected<void, std::string> {
    auto value = envInt(name);
    if (!value) return std::unexpected(value.error());
    if (*value) assign(**value);
    return {};
  };
  // All seven reads run before the loop looks at a result; with several wrong values the first in
  // this order is reported.
  for (auto result : {
           readInt("STANDIN_PRINT_LINES", [&](int v) { f.printLines = v; }),
           readInt("STANDIN_EXIT_CODE", [&](int v) { f.exitCode = v; }),
           readInt("STANDIN_EXIT_AFTER_MS", [&](int v) { f.exitAfterMs = v; }),
           readInt("STANDIN_EXIT_AFTER_CODE", [&](int v) { f.exitAfterCode = v; }),
           readInt("STANDIN_API_DELAY_MS", [&](int v) { f.apiDelayMs = v; }),
           readInt("STANDIN_LONG_LINE", [&](int v) { f.longLine = static_cast<std::size_t>(v); }),
           readInt("STANDIN_SLOW_DELAY_MS", [&](int v) { f.slowDelayMs = v; }),
       }) {
    if (!result) return std::unexpected(result.error());
  }
  f.noApi = envFlag("STANDIN_NO_API");
  f.ignoreSigint = envFlag("STANDIN_IGNORE_SIGINT");
  f.crlf = envFlag("STANDIN_CRLF");
  f.nullConnections = envFlag("STANDIN_NULL_CONNECTIONS");
  if (auto v = env("STANDIN_REJECT_TYPES")) {
    for (auto& type : splitList(*v)) f.rejectTypes.insert(type);
  }
  if (auto v = env("STANDIN_START_COUNT_FILE")) f.startCountFile = *v;
  if (auto v = env("STANDIN_FAIL_LOOKUP")) f.failLookupHost = *v;
  if (auto v = env("STANDIN_VERSION")) f.version = *v;
  if (auto v = env("STANDIN_HOSTS")) {
    for (auto& entry : splitList(*v)) {
      auto eq = entry.find('=');
      // The name ends at the first "=". A host name such as localhost is refused as an address,
      // since nothing is resolved here.
      if (eq == std::string::npos || eq == 0 || !isAddress(entry.substr(eq + 1))) {
        return std::unexpected("STANDIN_HOSTS entry is not name=address: " + entry);
      }
      f.hosts[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return f;
}

std::expected<void, std::string> countStart(const std::string& path) {
  long count = 0;
  {
    std::ifstream in(path);
    // An unreadable number also leaves 0, so the file then starts again at 1.
    if (in) in >> count;
  }
  std::ofstream out(path, std::ios::trunc);
  out << count + 1 << '\n';
  // Closing flushes, so a failed write shows in the stream state tested next.
  out.close();
  if (!out) return std::unexpected("write " + path + ": failed");
  return {};
}

}  // namespace standin

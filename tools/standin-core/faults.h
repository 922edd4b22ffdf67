#pragma once
// Fault switches: environment variables that make the stand-in misbehave in
// the ways a real core can, so tests can reach the error paths of its callers.
// README.md lists them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace standin {

struct Faults {
  int printLines = 0;                 // STANDIN_PRINT_LINES
  std::optional<int> exitCode;        // STANDIN_EXIT_CODE
  std::optional<int> exitAfterMs;     // STANDIN_EXIT_AFTER_MS
  int exitAfterCode = 1;              // STANDIN_EXIT_AFTER_CODE
  bool noApi = false;                 // STANDIN_NO_API
  int apiDelayMs = 0;                 // STANDIN_API_DELAY_MS
  bool ignoreSigint = false;          // STANDIN_IGNORE_SIGINT
  std::size_t longLine = 0;           // STANDIN_LONG_LINE
  bool crlf = false;                  // STANDIN_CRLF
  std::set<std::string> rejectTypes;  // STANDIN_REJECT_TYPES
  bool nullConnections = false;       // STANDIN_NULL_CONNECTIONS
  int slowDelayMs = 0;                // STANDIN_SLOW_DELAY_MS
  std::string startCountFile;         // STANDIN_START_COUNT_FILE
  std::string failLookupHost;         // STANDIN_FAIL_LOOKUP
  // The core version the program targets: its configurations use the DNS
  // actions evaluate and respond, which sing-box 1.14.0 brought.
  std::string version = "1.14.0";            // STANDIN_VERSION
  std::map<std::string, std::string> hosts;  // STANDIN_HOSTS
};

// Reads the switches from the environment. A switch with a value that does
// not read is an error: a test that sets it wrong should fail loudly.
std::expected<Faults, std::string> readFaults();

// Adds one to the number in the file (a missing file counts as 0).
std::expected<void, std::string> countStart(const std::string& path);

}  // namespace standin

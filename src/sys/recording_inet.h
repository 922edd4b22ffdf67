#pragma once
// An InetApi that keeps the per-connection settings of a LAN and of
// phone-book entries in memory and records every call. It is the Linux
// stand-in of the system's layer (the desktop's own proxy settings are
// never touched) and the fake of the proxy tests, with switches for the
// failures the system can give.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "sys/inet.h"

namespace corvane::sys {

class RecordingInet final : public InetApi {
 public:
  struct Settings {
    std::uint32_t flags = kProxyTypeDirect;
    std::string server;
    std::string bypass;
    friend bool operator==(const Settings&, const Settings&) = default;
  };

  enum class CallKind { Query, Set, Notify, Enum, Flush };
  struct Call {
    CallKind kind = CallKind::Query;
    Connection conn;
    // Set: the options in the order given; Query: the one option asked for.
    std::vector<PerConnOption> options;
    // Notify: the option number.
    std::uint32_t option = 0;
    // Enum: the room offered.
    std::size_t room = 0;
  };

  // Windows error codes the switches answer with.
  static constexpr std::uint32_t kAccessDenied = 5;
  static constexpr std::uint32_t kProcNotFound = 127;
  static constexpr std::uint32_t kEntryNotFound = 623;

  // A LAN connection with direct access and no phone-book entries.
  RecordingInet() = default;

  // ---- the system's state
  // A phone-book entry, direct unless settings say otherwise.
  void AddEntry(const std::string& name);
  void AddEntry(const std::string& name, Settings settings);
  void Put(const Connection& conn, Settings settings);
  // The connection's settings; a LAN that was never set is direct.
  Settings Get(const Connection& conn) const;
  std::vector<std::string> Entries() const;

  // ---- failure switches
  // SetOptions on conn fails (access denied).
  void FailSet(const Connection& conn, bool fail = true);
  // QueryOption on conn fails (access denied).
  void FailQuery(const Connection& conn, bool fail = true);
  // Every entry point is missing: queries, sets and notifications fail with
  // the look-up error, the enumeration answers it, the flush does nothing.
  void SetMissingEntryPoints(bool missing);
  // The enumeration answers this status instead (nullopt: normal answers).
  void SetEnumStatus(std::optional<std::uint32_t> status);
  // The phone book gains this many entries each time the enumeration
  // answered that its room was too small.
  void SetGrowAfterTooSmall(std::size_t added);

  // ---- what was called
  std::vector<Call> Calls() const;
  // Only the calls of one kind.
  std::vector<Call> Calls(CallKind kind) const;
  void ClearCalls();
  // The last value SetOptions wrote, per connection, is in Get().

  common::Result<PerConnOption> QueryOption(const Connection& conn, std::uint32_t option) override;
  common::Status SetOptions(const Connection& conn, std::span<const PerConnOption> options) override;
  common::Status Notify(std::uint32_t option) override;
  RasEnumResult EnumEntries(std::size_t room) override;
  void FlushDnsCache() override;

 private:
  static common::Error systemError(std::string_view call, std::uint32_t code);
  struct State {
    std::map<Connection, Settings> settings;
    std::vector<std::string> entries;
    std::map<Connection, bool> failSet;
    std::map<Connection, bool> failQuery;
    bool missing = false;
    std::optional<std::uint32_t> enumStatus;
    std::size_t grow = 0;
    std::vector<Call> calls;
  };
  static bool known(const State& st, const Connection& conn);

  mutable common::Locked<State> state_;
};

#ifndef _WIN32
// The process's layer on Linux, which systemInet() returns: tests of the
// whole program read here what it set.
RecordingInet& standInInet();
#endif

}  // namespace corvane::sys

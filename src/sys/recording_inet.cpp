/*
 * Answers the InetApi calls from one State in memory, which the member functions reach through
 * state_.lock() and hold for as long as they run. An API call is first written to the call list,
 * then checked against the failure switches, and only then served from the stored settings and
 * entries. The setup functions change that same State, so a switch takes effect from the next call
 * on. The private helpers take no lock: known() reads the State its caller has already locked.
 */
#include "sys/recording_inet.h"

#include <algorithm>

#include "common/system_error_text.h"

namespace corvane::sys {

common::Error RecordingInet::systemError(std::string_view call, std::uint32_t code) {
  return common::Error(std::string(call) + ": " + common::systemErrorText(code), "win32:" + std::to_string(code));
}

// An empty connection is the LAN and is always known. A named one counts only when it is in
// entries; having settings is not enough.
bool RecordingInet::known(const State& st, const Connection& conn) {
  return !conn || std::find(st.entries.begin(), st.entries.end(), *conn) != st.entries.end();
}

// Takes no lock of its own, since the overload it calls does.
void RecordingInet::AddEntry(const std::string& name) { AddEntry(name, Settings{}); }

void RecordingInet::AddEntry(const std::string& name, Settings settings) {
  auto st = state_.lock();
  // Adding a name twice keeps one entry in its first position, but the settings below are replaced
  // each time.
  if (std::find(st->entries.begin(), st->entries.end(), name) == st->entries.end()) st->entries.push_back(name);
  st->settings[name] = std::move(settings);
}

void RecordingInet::Put(const Connection& conn, Settings settings) {
  auto st = state_.lock();
  // Leaves entries alone, so a name given only to Put can be read with Get while QueryOption and
  // SetOptions still answer kEntryNotFound for it.
  st->settings[conn] = std::move(settings);
}

RecordingInet::Settings RecordingInet::Get(const Connection& conn) const {
  auto st = state_.lock();
  auto it = st->settings.find(conn);
  return it == st->settings.end() ? Settings{} : it->second;
}

std::vector<std::string> RecordingInet::Entries() const {
  auto st = state_.lock();
  return st->entries;
}

void RecordingInet::FailSet(const Connection& conn, bool fail) {
  auto st = state_.lock();
  st->failSet[conn] = fail;
}

void RecordingInet::FailQuery(const Connection& conn, bool fail) {
  auto st = state_.lock();
  st->failQuery[conn] = fail;
}

void RecordingInet::SetMissingEntryPoints(bool missing) {
  auto st = state_.lock();
  st->missing = missing;
}

void RecordingInet::SetEnumStatus(std::optional<std::uint32_t> status) {
  auto st = state_.lock();
  st->enumStatus = status;
}

void RecordingInet::SetGrowAfterTooSmall(std::size_t added) {
  auto st = state_.lock();
  st->grow = added;
}

std::vector<RecordingInet::Call> RecordingInet::Calls() const {
  auto st = state_.lock();
  return st->calls;
}

std::vector<RecordingInet::Call> RecordingInet::Calls(CallKind kind) const {
  auto st = state_.lock();
  std::vector<Call> out;
  for (const Call& c : st->calls) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

void RecordingInet::ClearCalls() {
  auto st = state_.lock();
  st->calls.clear();
}

common::Result<PerConnOption> RecordingInet::QueryOption(const Connection& conn, std::uint32_t option) {
  auto st = state_.lock();
  // Recorded before any check, so refused queries show up in Calls() too.
  st->calls.push_back({CallKind::Query, conn, {{option, 0, {}}}, 0, 0});
  // The order of the checks decides which error wins: missing entry points, then the switch for
  // this connection, then an unknown name.
  if (st->missing) return common::fail(systemError("InternetQueryOptionW", kProcNotFound));
  // operator[] adds a false entry for a connection that was never switched, which reads the same
  // as having none.
  if (st->failQuery[conn]) return common::fail(systemError("InternetQueryOptionW", kAccessDenied));
  if (!known(*st, conn)) return common::fail(systemError("InternetQueryOptionW", kEntryNotFound));
  const Settings s = st->settings.contains(conn) ? st->settings.at(conn) : Settings{};
  PerConnOption out{option, 0, {}};
  switch (option) {
    case kPerConnFlags:
    // Both flag options read the same stored number, but SetOptions accepts only kPerConnFlags.
    case kPerConnFlagsUI: out.number = s.flags; break;
    case kPerConnProxyServer: out.text = s.server; break;
    case kPerConnProxyBypass: out.text = s.bypass; break;
    default: return common::fail(systemError("InternetQueryOptionW", 87));
  }
  return out;
}

common::Status RecordingInet::SetOptions(const Connection& conn, std::span<const PerConnOption> options) {
  auto st = state_.lock();
  st->calls.push_back({CallKind::Set, conn, {options.begin(), options.end()}, 0, 0});
  if (st->missing) return common::fail(systemError("InternetSetOptionW", kProcNotFound));
  if (st->failSet[conn]) return common::fail(systemError("InternetSetOptionW", kAccessDenied));
  if (!known(*st, conn)) return common::fail(systemError("InternetSetOptionW", kEntryNotFound));
  // The options are applied to a copy that is stored after the last one. An unsupported option
  // therefore leaves the old settings whole, even if flags came before it in the list. Options not
  // given keep their values, and a repeated one takes the last value.
  Settings s = st->settings.contains(conn) ? st->settings.at(conn) : Settings{};
  for (const PerConnOption& o : options) {
    switch (o.option) {
      case kPerConnFlags: s.flags = o.number; break;
      case kPerConnProxyServer: s.server = o.text; break;
      case kPerConnProxyBypass: s.bypass = o.text; break;
      default: return common::fail(systemError("InternetSetOptionW", 87));
    }
  }
  st->settings[conn] = std::move(s);
  return common::ok();
}

common::Status RecordingInet::Notify(std::uint32_t option) {
  auto st = state_.lock();
  st->calls.push_back({CallKind::Notify, std::nullopt, {}, option, 0});
  if (st->missing) return common::fail(systemError("InternetSetOptionW", kProcNotFound));
  return common::ok();
}

RasEnumResult RecordingInet::EnumEntries(std::size_t room) {
  auto st = state_.lock();
  st->calls.push_back({CallKind::Enum, std::nullopt, {}, 0, room});
  if (st->missing) return {kProcNotFound, 0, 0, {}};
  if (st->enumStatus) return {*st->enumStatus, 0, 0, {}};
  const std::size_t n = st->entries.size();
  if (n > room) {
    // Built before the book grows, so it reports the old count. With two entries, room for one and
    // a growth of one, it answers 2 and then adds "added 3"; a retry with room for two is too
    // small again.
    RasEnumResult r{kErrorBufferTooSmall, n * kRasEntryNameSize, n, {}};
    for (std::size_t i = 0; i < st->grow; ++i) st->entries.push_back("added " + std::to_string(st->entries.size() + 1));
    return r;
  }
  return {0, n * kRasEntryNameSize, n, st->entries};
}

void RecordingInet::FlushDnsCache() {
  auto st = state_.lock();
  // Checked before recording, unlike in the other calls: a flush with missing entry points leaves
  // no trace in Calls().
  if (st->missing) return;
  st->calls.push_back({CallKind::Flush, std::nullopt, {}, 0, 0});
}

}  // namespace corvane::sys

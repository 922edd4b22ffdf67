#include "sys/recording_inet.h"

#include <algorithm>

#include "common/system_error_text.h"

namespace corvane::sys {

common::Error RecordingInet::systemError(std::string_view call, std::uint32_t code) {
  return common::Error(std::string(call) + ": " + common::systemErrorText(code), "win32:" + std::to_string(code));
}

bool RecordingInet::knownLocked(const Connection& conn) const {
  return !conn || std::find(entries_.begin(), entries_.end(), *conn) != entries_.end();
}

void RecordingInet::AddEntry(const std::string& name) { AddEntry(name, Settings{}); }

void RecordingInet::AddEntry(const std::string& name, Settings settings) {
  std::lock_guard lock(mu_);
  if (std::find(entries_.begin(), entries_.end(), name) == entries_.end()) entries_.push_back(name);
  settings_[name] = std::move(settings);
}

void RecordingInet::Put(const Connection& conn, Settings settings) {
  std::lock_guard lock(mu_);
  settings_[conn] = std::move(settings);
}

RecordingInet::Settings RecordingInet::Get(const Connection& conn) const {
  std::lock_guard lock(mu_);
  auto it = settings_.find(conn);
  return it == settings_.end() ? Settings{} : it->second;
}

std::vector<std::string> RecordingInet::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void RecordingInet::FailSet(const Connection& conn, bool fail) {
  std::lock_guard lock(mu_);
  failSet_[conn] = fail;
}

void RecordingInet::FailQuery(const Connection& conn, bool fail) {
  std::lock_guard lock(mu_);
  failQuery_[conn] = fail;
}

void RecordingInet::SetMissingEntryPoints(bool missing) {
  std::lock_guard lock(mu_);
  missing_ = missing;
}

void RecordingInet::SetEnumStatus(std::optional<std::uint32_t> status) {
  std::lock_guard lock(mu_);
  enumStatus_ = status;
}

void RecordingInet::SetGrowAfterTooSmall(std::size_t added) {
  std::lock_guard lock(mu_);
  grow_ = added;
}

std::vector<RecordingInet::Call> RecordingInet::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordingInet::Call> RecordingInet::Calls(CallKind kind) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

void RecordingInet::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

common::Result<PerConnOption> RecordingInet::QueryOption(const Connection& conn, std::uint32_t option) {
  std::lock_guard lock(mu_);
  calls_.push_back({CallKind::Query, conn, {{option, 0, {}}}, 0, 0});
  if (missing_) return common::fail(systemError("InternetQueryOptionW", kProcNotFound));
  if (failQuery_[conn]) return common::fail(systemError("InternetQueryOptionW", kAccessDenied));
  if (!knownLocked(conn)) return common::fail(systemError("InternetQueryOptionW", kEntryNotFound));
  const Settings s = settings_.contains(conn) ? settings_.at(conn) : Settings{};
  PerConnOption out{option, 0, {}};
  switch (option) {
    case kPerConnFlags:
    case kPerConnFlagsUI:
      out.number = s.flags;
      break;
    case kPerConnProxyServer:
      out.text = s.server;
      break;
    case kPerConnProxyBypass:
      out.text = s.bypass;
      break;
    default:
      return common::fail(systemError("InternetQueryOptionW", 87));
  }
  return out;
}

common::Status RecordingInet::SetOptions(const Connection& conn, std::span<const PerConnOption> options) {
  std::lock_guard lock(mu_);
  calls_.push_back({CallKind::Set, conn, {options.begin(), options.end()}, 0, 0});
  if (missing_) return common::fail(systemError("InternetSetOptionW", kProcNotFound));
  if (failSet_[conn]) return common::fail(systemError("InternetSetOptionW", kAccessDenied));
  if (!knownLocked(conn)) return common::fail(systemError("InternetSetOptionW", kEntryNotFound));
  Settings s = settings_.contains(conn) ? settings_.at(conn) : Settings{};
  for (const PerConnOption& o : options) {
    switch (o.option) {
      case kPerConnFlags:
        s.flags = o.number;
        break;
      case kPerConnProxyServer:
        s.server = o.text;
        break;
      case kPerConnProxyBypass:
        s.bypass = o.text;
        break;
      default:
        return common::fail(systemError("InternetSetOptionW", 87));
    }
  }
  settings_[conn] = std::move(s);
  return common::ok();
}

common::Status RecordingInet::Notify(std::uint32_t option) {
  std::lock_guard lock(mu_);
  calls_.push_back({CallKind::Notify, std::nullopt, {}, option, 0});
  if (missing_) return common::fail(systemError("InternetSetOptionW", kProcNotFound));
  return common::ok();
}

RasEnumResult RecordingInet::EnumEntries(std::size_t room) {
  std::lock_guard lock(mu_);
  calls_.push_back({CallKind::Enum, std::nullopt, {}, 0, room});
  if (missing_) return {kProcNotFound, 0, 0, {}};
  if (enumStatus_) return {*enumStatus_, 0, 0, {}};
  const std::size_t n = entries_.size();
  if (n > room) {
    RasEnumResult r{kErrorBufferTooSmall, n * kRasEntryNameSize, n, {}};
    for (std::size_t i = 0; i < grow_; ++i) entries_.push_back("added " + std::to_string(entries_.size() + 1));
    return r;
  }
  return {0, n * kRasEntryNameSize, n, entries_};
}

void RecordingInet::FlushDnsCache() {
  std::lock_guard lock(mu_);
  if (missing_) return;
  calls_.push_back({CallKind::Flush, std::nullopt, {}, 0, 0});
}

}  // namespace corvane::sys

#pragma once
// The live connections that pass through the stand-in and the byte totals,
// as the control interface reports them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rule.h"

namespace standin {

struct TrackedConnection {
  std::string id;
  Metadata metadata;
  std::vector<std::string> chains;  // outbound tags, the one that dialled first
  std::string rule;                 // the matching rule as text, or "final"
  std::string start;                // RFC 3339 with nanoseconds, UTC
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  std::function<void()> close;  // ends the connection; safe from any thread
};

class Tracker {
 public:
  std::shared_ptr<TrackedConnection> add(Metadata metadata, std::vector<std::string> chains, std::string rule,
                                         std::function<void()> close);
  void remove(const std::string& id);

  void countUpload(TrackedConnection& connection, std::uint64_t bytes);
  void countDownload(TrackedConnection& connection, std::uint64_t bytes);

  std::vector<std::shared_ptr<TrackedConnection>> list() const;
  void close(const std::string& id);
  void closeAll();

  std::uint64_t uploadTotal() const { return uploadTotal_; }
  std::uint64_t downloadTotal() const { return downloadTotal_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrackedConnection>> connections_;  // guarded by mu_
  std::atomic<std::uint64_t> uploadTotal_{0};
  std::atomic<std::uint64_t> downloadTotal_{0};
};

// A random version 4 UUID.
std::string newUuid();
// The current time as Go writes it in JSON ("2006-01-02T15:04:05.999999999Z").
std::string rfc3339Now();

}  // namespace standin

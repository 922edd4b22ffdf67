#include "logfile/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/guarded.h"
#include "logfile/os_file.h"

namespace corvane::logfile {

namespace {

constexpr auto kFlushDelay = std::chrono::seconds(1);
// Far more files than one second can produce; only a folder full of
// entries in the way reaches it.
constexpr int kMaxSuffix = 100000;
constexpr std::size_t kBufferBytes = Writer::kBufferBytes;

// The open file and its buffer, reached only with the lock held.
struct LogFile {
  LogFile(std::filesystem::path folder, std::int64_t limit, common::Clock& c)
      : dir(std::move(folder)), maxBytes(limit), clock(c) {}

  std::filesystem::path dir;
  std::int64_t maxBytes;
  AppendFile f;
  std::string w;  // the write buffer in front of f; used while f is open
  std::int64_t size = 0;
  bool flushing = false;
  common::Clock& clock;

  void flushLocked() {
    flushing = false;
    if (f.isOpen()) writeOutLocked();
  }

  bool openLocked() {
    if (!createFolders(dir)) return false;
    const std::tm tm = localTime(clock.now());
    const std::string base = fmt::format("Corvane_{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    for (int n = 1; n <= kMaxSuffix; ++n) {
      const std::string name = n == 1 ? base + ".log" : fmt::format("{}_{}.log", base, n);
      const std::filesystem::path p = dir / name;
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) continue;
      switch (f.createNew(p)) {
        case AppendFile::Open::Ok:
          w.clear();
          w.reserve(kBufferBytes);
          size = 0;
          return true;
        case AppendFile::Open::Exists: continue;  // made by someone else since the check
        case AppendFile::Open::Failed: return false;
      }
    }
    return false;
  }

  void closeLocked() {
    if (!f.isOpen()) return;
    writeOutLocked();
    f.close();
    w.clear();
    w.shrink_to_fit();
  }

  // Errors are ignored: a log line has nowhere to report them.
  void writeOutLocked() {
    if (!w.empty()) (void)f.write(w);
    w.clear();
  }

  void appendLocked(std::string_view p) {
    while (p.size() > kBufferBytes - w.size()) {
      if (w.empty()) {
        // Larger than the whole buffer: straight to the file.
        (void)f.write(p);
        return;
      }
      const std::size_t n = kBufferBytes - w.size();
      w.append(p.substr(0, n));
      p.remove_prefix(n);
      writeOutLocked();
    }
    w.append(p);
  }
};

}  // namespace

struct Writer::State {
  State(std::filesystem::path folder, std::int64_t limit, common::Clock& c)
      : log(std::in_place, std::move(folder), limit, c) {}
  common::Locked<LogFile> log;
};

std::int64_t Writer::limitFor(std::int64_t mib) {
  mib = std::max<std::int64_t>(mib, 1);
  if (mib > std::numeric_limits<std::int64_t>::max() / kMiB) return std::numeric_limits<std::int64_t>::max();
  return mib * kMiB;
}

std::shared_ptr<Writer> Writer::New(std::filesystem::path folder, std::int64_t mib, common::Clock& clock) {
  return std::make_shared<Writer>(std::move(folder), mib, clock);
}

Writer::Writer(std::filesystem::path folder, std::int64_t mib, common::Clock& clock)
    : state_(std::make_shared<State>(std::move(folder), limitFor(mib), clock)) {}

Writer::~Writer() {
  std::unique_ptr<common::Timer> timer;
  {
    auto log = state_->log.lock();
    log->closeLocked();
    log->flushing = false;
    timer = std::move(timer_);
  }
  // Stopped outside the lock: a timer already running waits for the mutex.
  timer.reset();
}

void Writer::SetMaxMB(std::int64_t mib) { state_->log.lock()->maxBytes = limitFor(mib); }

std::int64_t Writer::maxBytes() const { return state_->log.lock()->maxBytes; }

void Writer::WriteLine(std::string_view line) {
  std::unique_ptr<common::Timer> spent;
  {
    auto guard = state_->log.lock();
    LogFile& s = *guard;
    const std::int64_t add = static_cast<std::int64_t>(line.size()) + 2;
    // Compared without overflowing near the largest limit.
    if (s.f.isOpen() && s.size > s.maxBytes - add) s.closeLocked();
    if (!s.f.isOpen() && !s.openLocked()) return;
    s.appendLocked(line);
    s.appendLocked("\r\n");
    s.size += add;
    if (!s.flushing) {
      s.flushing = true;
      std::weak_ptr<State> weak = state_;
      spent = std::exchange(timer_, s.clock.afterFunc(kFlushDelay, [weak] {
        if (auto state = weak.lock()) state->log.lock()->flushLocked();
      }));
    }
  }
  // The previous timer has fired (flushing was clear); its handle goes here,
  // outside the lock.
}

void Writer::Close() { state_->log.lock()->closeLocked(); }

}  // namespace corvane::logfile

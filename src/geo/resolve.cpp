#include "geo/resolve.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/format.h"
#include "geo/lookup.h"

namespace corvane::geo {

namespace {

// One look-up's answer, shared by the waiting caller and the worker.
struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<common::Result<std::vector<common::IpAddr>>> answer;
  bool abandoned = false;  // the caller stopped waiting
};

struct Job {
  std::string host;
  LookupFunc lookup;
  std::shared_ptr<Slot> slot;
};

// The threads that run look-ups. The pool lives as long as the process and
// is never destroyed: a look-up stuck in the system resolver must not hold
// up the program's exit by a join.
class Pool {
 public:
  void submit(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // A new thread when the waiting jobs outnumber the idle threads.
    if (workers_.size() < static_cast<std::size_t>(kLookupThreads) && jobs_.size() > idle_) {
      workers_.emplace_back([this](std::stop_token st) { run(st); });
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token st) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, st, [&] { return !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stop requested
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      {
        std::lock_guard lock(job.slot->mu);
        if (job.slot->abandoned) continue;  // nobody waits for it any more
      }
      common::Result<std::vector<common::IpAddr>> answer = common::fail("lookup " + job.host + ": failed");
      try {
        answer = job.lookup(job.host);
      } catch (const std::exception& e) {
        answer = common::fail("lookup " + job.host + ": " + e.what());
      }
      std::lock_guard lock(job.slot->mu);
      job.slot->answer = std::move(answer);
      job.slot->cv.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  std::vector<std::jthread> workers_;
};

Pool& pool() {
  static Pool* const p = new Pool();  // see Pool
  return *p;
}

}  // namespace

common::Result<common::IpAddr> ResolveWith(const core::Context& ctx, std::string_view host, LookupFunc lookup) {
  if (auto ip = common::parseAddr(host)) return *ip;
  if (auto err = ctx.err(); !err) return std::unexpected(err.error());
  auto slot = std::make_shared<Slot>();
  pool().submit(Job{std::string(host), std::move(lookup), slot});
  std::unique_lock lock(slot->mu);
  auto done = [&] { return slot->answer.has_value(); };
  const bool answered = ctx.deadline == common::SteadyTime::max()
                            ? slot->cv.wait(lock, ctx.stop, done)
                            : slot->cv.wait_until(lock, ctx.stop, ctx.deadline, done);
  if (!answered) {
    slot->abandoned = true;
    if (ctx.canceled()) return std::unexpected(core::canceledError());
    return std::unexpected(core::deadlineError());
  }
  auto& answer = *slot->answer;
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return common::fail(common::sprintf("no address for %s", host));
  for (const auto& ip : *answer) {
    if (ip.is4() || ip.is4In6()) return ip.unmap();
  }
  return answer->front();
}

common::Result<common::IpAddr> Resolve(const core::Context& ctx, std::string_view host) {
  return ResolveWith(ctx, host, SystemLookup);
}

}  // namespace corvane::geo

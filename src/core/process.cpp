#include "core/process.h"

#include <system_error>

#include "common/files.h"
#include "common/format.h"
#include "common/guarded.h"
#include "common/text.h"
#include "i18n/i18n.h"

namespace corvane::core {

using i18n::T;

struct Process::Key {};

struct Process::State {
  common::Locked<std::deque<std::string>> tail;  // oldest first, at most kTailLines
  LineFunc onLog;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  std::optional<common::Error> exitErr;  // written before done is set

  void addLine(std::string_view line) {
    {
      auto lines = tail.lock();
      lines->emplace_back(line);
      while (lines->size() > kTailLines) lines->pop_front();
    }
    if (onLog) {
      // The sink belongs to the caller; a throwing one must not end the
      // output reader and with it the core's output.
      try {
        onLog(line);
      } catch (...) {
        common::logEscapedException("core output sink");
      }
    }
  }

  std::string joinedTail() {
    auto lines = tail.lock();
    std::string out;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) out += '\n';
      out += (*lines)[i];
    }
    return out;
  }
};

namespace {

// The start-up failures a core's last output identifies, which get their own
// message instead of the generic one: a core built without NaiveProxy (or
// missing the library it needs) for a configuration that uses it.
std::optional<std::string> knownStartFailure(std::string_view tail) {
  if (tail.find("naive outbound is not included") != std::string_view::npos ||
      common::toLower(tail).find("libcronet") != std::string::npos) {
    return T("当前内核不支持 NaiveProxy：请换回 Corvane 自带的内核，并确认 core 文件夹里有 libcronet.dll");
  }
  return std::nullopt;
}

}  // namespace

common::Error NotReadyError(std::string message) {
  return common::Error(std::move(message), std::string(kNotReadyError));
}

Process::Process(const Key&, std::shared_ptr<const core::API> api, std::shared_ptr<State> state)
    : api_(std::move(api)), state_(std::move(state)) {}

Process::~Process() {
  if (backend_ && !state_->done->isSet()) Stop();
  // The waiter ends when the backend's Wait returns.
}

namespace {

// Waits for done at most d on clock; true when it came.
bool waitDone(const DoneSignal& done, common::Clock& clock, common::Duration d) {
  std::stop_source expired;
  auto timer = clock.afterFunc(d, [expired]() mutable { expired.request_stop(); });
  return done.wait(expired.get_token());
}

}  // namespace

void StopBackend(Backend& backend, const DoneSignal& done, common::Clock& clock) {
  if (done.isSet()) return;
  if (backend.Interrupt()) {
    if (waitDone(done, clock, kInterruptWait)) return;
  }
  (void)backend.Kill();  // a core that already ended makes this fail harmlessly
  waitDone(done, clock, kKillWait);
}

void Process::Stop() { StopBackend(*backend_, *state_->done, *clock_); }

std::shared_ptr<const DoneSignal> Process::Done() const { return state_->done; }

std::optional<common::Error> Process::ExitErr() const {
  if (!state_->done->isSet()) return std::nullopt;
  return state_->exitErr;
}

std::string Process::Tail() const { return state_->joinedTail(); }

// Probes /version every 100 ms until the core answers, the core ends, the
// limit passes or the caller cancels.
common::Status Process::waitReady(const Context& ctx, common::Duration limit) {
  const Context wait = ctx.withTimeout(limit);
  const DoneSignal& done = *state_->done;
  auto nextProbe = std::chrono::steady_clock::now() + kReadyProbeInterval;
  for (;;) {
    const auto until = std::min(nextProbe, wait.deadline);
    const bool ended = done.waitUntil(until, wait.stop);
    if (ended) {
      std::string tail = Tail();
      if (auto known = knownStartFailure(tail)) return common::fail(*known + "\n" + tail);
      const std::optional<common::Error>& exitErr = state_->exitErr;  // set before done
      if (!tail.empty() || !exitErr) return common::fail(common::sprintf(T("内核启动失败:\n%s"), tail));
      return std::unexpected(common::Error(common::sprintf(T("内核启动失败:\n%s"), exitErr->message()), *exitErr));
    }
    if (wait.canceled() || wait.expired()) {
      std::string message = T("等待内核启动超时");
      if (std::string tail = Tail(); !tail.empty()) message += T("，内核最后的输出:\n") + tail;
      return std::unexpected(NotReadyError(std::move(message)));
    }
    if (std::chrono::steady_clock::now() < nextProbe) continue;
    if (api_->Ping(wait)) return common::ok();
    // Ticks that passed during a slow probe are dropped, as a ticker does.
    auto now = std::chrono::steady_clock::now();
    while (nextProbe <= now) nextProbe += kReadyProbeInterval;
  }
}

common::Result<std::shared_ptr<Process>> Attach(const Context& ctx, std::shared_ptr<const core::API> api, Options opts,
                                                const StartFunc& start) {
  auto state = std::make_shared<Process::State>();
  state->onLog = std::move(opts.OnLog);
  auto process = std::make_shared<Process>(Process::Key{}, std::move(api), state);
  if (opts.Clock) process->clock_ = opts.Clock;

  LineFunc onLine = [state](std::string_view line) { state->addLine(line); };
  auto backend = start(std::move(onLine));
  if (!backend) return std::unexpected(std::move(backend.error()));
  process->backend_ = std::move(*backend);
  process->waiter_ = std::jthread([state, backend = process->backend_] {
    common::Status result = backend->Wait();
    if (!result) state->exitErr = std::move(result.error());
    state->done->set();
  });

  common::Duration limit = opts.ReadyTimeout;
  if (limit <= common::Duration::zero()) limit = kDefaultReadyTimeout;
  if (auto ready = process->waitReady(ctx, limit); !ready) {
    process->Stop();
    return std::unexpected(std::move(ready.error()));
  }
  return process;
}

common::Result<std::shared_ptr<Process>> Start(const Context& ctx, const std::filesystem::path& core,
                                               const std::filesystem::path& workDir, const common::json& config,
                                               std::shared_ptr<const core::API> api, Options opts) {
  std::error_code ec;
  auto st = std::filesystem::status(core, ec);
  if (ec || !std::filesystem::exists(st)) {
    return common::fail(common::sprintf(T("找不到内核 %s，请把 sing-box 放到 core 目录"), common::pathToUtf8(core)));
  }
  std::filesystem::create_directories(workDir, ec);
  if (ec) return common::fail("mkdir " + common::pathToUtf8(workDir) + ": " + ec.message());
  auto configJson = common::toJson(config);
  if (!configJson) return std::unexpected(std::move(configJson.error()));
  return Attach(ctx, std::move(api), std::move(opts),
                [&](LineFunc onLine) { return StartChild(core, workDir, std::move(*configJson), std::move(onLine)); });
}

}  // namespace corvane::core

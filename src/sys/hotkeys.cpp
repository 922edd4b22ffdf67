/*
 * Turns hotkey texts into modifier bits and key codes, and runs the one thread that holds the
 * registrations. A caller's Set or Test becomes a shared request that ask() queues before waking
 * the thread; run() takes it through serveRequests() to handle(), and the answer returns in the
 * request itself. The queue and the answers share one lock and one condition variable, while
 * registered_ is touched by the hotkey thread alone and needs no lock.
 */
#include "sys/hotkeys.h"

#include <algorithm>
#include <array>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "i18n/i18n.h"

namespace corvane::sys {
namespace {

using i18n::T;

constexpr std::uint32_t kF1 = 112;
constexpr std::uint32_t kF24 = 135;

struct Named {
  std::string_view name;
  std::uint32_t code;
};

constexpr std::array<Named, 4> kModifiers{
    {{"Ctrl", kModControl}, {"Alt", kModAlt}, {"Shift", kModShift}, {"Win", kModWin}}};

// Matched in exact letter case, unlike the modifiers. Letters, digits, the number pad and the F
// keys are computed in keyCode instead.
constexpr std::array<Named, 22> kNamedKeys{{
    {"Space", 32},  {"PageUp", 33}, {"PageDown", 34},     {"End", 35},           {"Home", 36},       {"Left", 37},
    {"Up", 38},     {"Right", 39},  {"Down", 40},         {"Insert", 45},        {"Delete", 46},     {"Backquote", 192},
    {"Minus", 189}, {"Equal", 187}, {"BracketLeft", 219}, {"BracketRight", 221}, {"Backslash", 220}, {"Semicolon", 186},
    {"Quote", 222}, {"Comma", 188}, {"Period", 190},      {"Slash", 191},
}};

// The key's code by its exact name; 0 for none.
std::uint32_t keyCode(std::string_view name) {
  for (const auto& k : kNamedKeys) {
    if (k.name == name) return k.code;
  }
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9'))) {
    // These key codes equal the ASCII values, so 'K' is 75; a lower-case letter is refused because
    // its value belongs to a different key.
    return static_cast<std::uint32_t>(name[0]);
  }
  if (name.size() == 4 && name.starts_with("Num") && name[3] >= '0' && name[3] <= '9') {
    // Num0 is 96, so Num5 gives 5 + 96 = 101, distinct from the top-row 5 at 53.
    return static_cast<std::uint32_t>(name[3] - '0') + 96;
  }
  // Refusing a leading zero keeps one spelling for each key (F1, not F01), and the length limit
  // keeps n at 99 or below.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && name[1] != '0') {
    std::uint32_t n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n >= 1 && n <= 24) return n + 111;
  }
  return 0;
}

common::Error notReached() { return common::Error("the hotkey thread could not be reached"); }

}  // namespace

common::Error hotkeyTaken() { return common::Error("hotkey taken", std::string(kHotkeyTakenCode)); }

common::Result<Combo> ParseCombo(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = common::trimSpace(text);
  // Runs at least once, so parts.back() below is valid even for empty text. "Ctrl++K" yields an
  // empty middle part, which no modifier matches.
  for (;;) {
    const auto plus = rest.find('+');
    parts.push_back(common::trimSpace(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  Combo c;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    bool known = false;
    for (const auto& m : kModifiers) {
      if (common::equalFold(parts[i], m.name)) {
        // Combining with OR makes a repeated modifier harmless: "Ctrl+Ctrl+K" equals "Ctrl+K".
        c.Mods |= m.code;
        known = true;
      }
    }
    if (!known) return common::fail(T("无法识别的组合键"));
  }
  c.Key = keyCode(parts.back());
  if (c.Key == 0) return common::fail(T("无法识别的组合键"));
  if (c.Mods == 0 && (c.Key < kF1 || c.Key > kF24)) {
    return common::fail(T("组合键至少要有 Ctrl、Alt、Shift 或 Win 中的一个"));
  }
  return c;
}

Hotkeys::Hotkeys(Callback onPress, std::unique_ptr<HotkeyQueue> queue, common::Duration answerLimit)
    : onPress_(std::move(onPress)), queue_(std::move(queue)), answerLimit_(answerLimit) {
  // Waiting on this keeps the constructor from returning before open() has run, since wake() and
  // quit() may only be called after it.
  std::latch ready(1);
  thread_ = std::jthread([this, &ready] {
    queue_->open();
    ready.count_down();
    run();
  });
  ready.wait();
}

Hotkeys::~Hotkeys() {
  // Must precede the join: run() ends only on a Quit message.
  queue_->quit();
  thread_.join();
}

void Hotkeys::run() {
  for (;;) {
    const HotkeyQueue::Message m = queue_->next();
    if (m.kind == HotkeyQueue::Message::Kind::Quit) break;
    if (m.kind == HotkeyQueue::Message::Kind::Hotkey) {
      // A press may already be queued when a Set drops its id, so ids no longer registered are
      // ignored.
      if (registered_.contains(m.id) && onPress_) onPress_(m.id);
      continue;
    }
    serveRequests();
  }
  for (int id : registered_) queue_->unregisterKey(id);
  registered_.clear();
  // A caller whose wake came after the last message is answered too.
  serveRequests();
}

void Hotkeys::serveRequests() {
  for (;;) {
    std::shared_ptr<Request> req;
    {
      auto p = pending_.lock();
      if (p->requests.empty()) return;
      // Once popped, the request can no longer be taken back by its caller. The lock is released
      // before the system calls, so others can queue meanwhile.
      req = std::move(p->requests.front());
      p->requests.pop_front();
    }
    cv_.notify_all();  // room for another request
    Answer answer = handle(*req);
    {
      auto p = pending_.lock();
      req->answer = std::move(answer);
    }
    // All waiters share the variable, so each is woken and checks its own condition.
    cv_.notify_all();
  }
}

Hotkeys::Answer Hotkeys::handle(const Request& req) {
  Answer answer;
  if (!req.set) {
    // Probes by registering and releasing at once; the current registrations stay in place
    // meanwhile.
    if (!queue_->registerKey(kProbeID, req.test.Mods | kModNoRepeat, req.test.Key)) {
      answer.emplace(kProbeID, hotkeyTaken());
    } else {
      queue_->unregisterKey(kProbeID);
    }
    return answer;
  }
  // Everything old is released first, so two ids can swap combinations without colliding.
  for (int id : registered_) queue_->unregisterKey(id);
  registered_.clear();
  for (const auto& [id, c] : *req.set) {
    if (queue_->registerKey(id, c.Mods | kModNoRepeat, c.Key)) {
      registered_.insert(id);
    } else {
      answer.emplace(id, hotkeyTaken());
    }
  }
  return answer;
}

std::optional<Hotkeys::Answer> Hotkeys::ask(const std::shared_ptr<Request>& req) {
  // One deadline covers both the wait for room and the wait for the answer.
  const auto deadline = std::chrono::steady_clock::now() + answerLimit_;
  auto p = pending_.lock();
  if (!p.waitUntil(cv_, {}, deadline, [](Pending& v) { return v.requests.size() < kQueueSize; })) return std::nullopt;
  p->requests.push_back(req);
  // Takes the request back while it still waits in the queue; one that
  // the thread holds is answered all the same.
  const auto takeBack = [&] {
    auto it = std::find(p->requests.begin(), p->requests.end(), req);
    if (it == p->requests.end()) return false;
    p->requests.erase(it);
    cv_.notify_all();
    return true;
  };
  // Nothing may ever wake the thread for a request it has not taken.
  if (!p.unlocked([this] { return queue_->wake(); }) && takeBack()) return std::nullopt;
  // Also reached when the wake failed but the thread had already taken the request, for instance
  // while serving another caller's wake.
  if (p.waitUntil(cv_, {}, deadline, [&](Pending&) { return req->answer.has_value(); })) {
    return std::move(*req->answer);
  }
  // Keeps a later wake from applying a request whose caller was told it failed. One already taken
  // may still take effect; shared ownership keeps it alive until then.
  takeBack();
  return std::nullopt;
}

Hotkeys::Answer Hotkeys::Set(const std::map<int, Combo>& combos) {
  auto req = std::make_shared<Request>();
  req->set = combos;
  if (auto answer = ask(req)) return std::move(*answer);
  Answer failed;
  // Without an answer no single id's outcome is known, so each is reported as failed.
  for (const auto& [id, c] : combos) failed.emplace(id, notReached());
  return failed;
}

common::Status Hotkeys::Test(Combo combo) {
  auto req = std::make_shared<Request>();
  req->test = combo;
  auto answer = ask(req);
  if (!answer) return common::fail(notReached());
  if (answer->contains(kProbeID)) return common::fail(T("这个组合键已被其他程序占用"));
  return {};
}

}  // namespace corvane::sys

// The hotkey queue of the Linux build: the stand-in table of combinations
// (linux/hotkeys_standin.h) and an in-process message queue.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include "common/guarded.h"
#include "sys/hotkeys.h"
#include "sys/linux/hotkeys_standin.h"

namespace corvane::sys {
namespace {

class StandinQueue;

// (modifiers without kModNoRepeat, key) -> the queue and id holding it.
struct Holder {
  StandinQueue* queue = nullptr;
  int id = 0;
};
using Table = std::map<std::pair<std::uint32_t, std::uint32_t>, Holder>;

// One table for the whole process, built on first use. Its lock also guards the queues behind the
// raw pointers it stores.
common::Locked<Table>& table() {
  static common::Locked<Table> t;
  return t;
}

std::atomic<bool> wakesFail{false};

class StandinQueue final : public HotkeyQueue {
 public:
  // Takes the queue's entries out before the object goes. pressHotkey follows the pointer while it
  // holds the table lock, so after this erase no press can reach the queue.
  ~StandinQueue() override {
    auto t = table().lock();
    std::erase_if(*t, [this](const auto& e) { return e.second.queue == this; });
  }

  void open() override {}

  bool registerKey(int id, std::uint32_t mods, std::uint32_t key) override {
    auto t = table().lock();
    // emplace does not overwrite: the first holder keeps the combination and a second registration
    // gets false, even from the same queue. Masking kModNoRepeat stops that flag from making two
    // keys of one combination.
    return t->emplace(std::pair{mods & ~kModNoRepeat, key}, Holder{this, id}).second;
  }

  void unregisterKey(int id) override {
    auto t = table().lock();
    // Two queues may use the same id, so both fields must match.
    std::erase_if(*t, [&](const auto& e) { return e.second.queue == this && e.second.id == id; });
  }

  Message next() override {
    auto m = messages_.lock();
    m.wait(cv_, [](const std::deque<Message>& q) { return !q.empty(); });
    Message out = m->front();
    m->pop_front();
    return out;
  }

  bool wake() override {
    if (wakesFail.load()) return false;
    post({Message::Kind::Wake, 0});
    return true;
  }

  void quit() override { post({Message::Kind::Quit, 0}); }

  void post(Message msg) {
    // The temporary lock ends with this statement, so a woken next() can take it at once.
    messages_.lock()->push_back(msg);
    cv_.notify_all();
  }

 private:
  common::Locked<std::deque<Message>> messages_;
  std::condition_variable_any cv_;
};

}  // namespace

std::unique_ptr<HotkeyQueue> systemHotkeyQueue() { return std::make_unique<StandinQueue>(); }

namespace standin {

bool pressHotkey(Combo combo) {
  auto t = table().lock();
  auto it = t->find({combo.Mods & ~kModNoRepeat, combo.Key});
  if (it == t->end()) return false;
  // Posted under the table lock, which keeps the queue alive. The order is table first, then
  // messages.
  it->second.queue->post({HotkeyQueue::Message::Kind::Hotkey, it->second.id});
  return true;
}

void failHotkeyWakes(bool fail) { wakesFail.store(fail); }

}  // namespace standin
}  // namespace corvane::sys

// Test results, countries and traffic of nodes (memory only), clearing
// results, and the selection of a node or a policy group.
#include <limits>
#include <utility>

#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

namespace {

common::Error noNode() { return common::Error(i18n::T("节点不存在")); }
common::Error noPolicy() { return common::Error(i18n::T("分组代理不存在")); }

// a + b for a counter that stops at the largest value instead of wrapping.
std::int64_t addSaturated(std::int64_t a, std::int64_t b) {
  if (b <= 0) return a;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

bool hasPolicy(const Data& d, std::int64_t id) {
  for (const auto& p : d.policies) {
    if (p.id == id) return true;
  }
  return false;
}

}  // namespace

// The setters take their texts by value so that the strings are built
// before the lock is taken and only moved while it is held.

void Store::SetLatency(std::int64_t id, std::int64_t latency, std::string error, std::int64_t at, std::string kind) {
  auto s = state_.write();
  store::Profile* p = findProfile(s->data, id);
  if (!p) return;
  p->latency = latency;
  p->latencyError = std::move(error);
  p->testedAt = at;
  p->latencyKind = std::move(kind);
}

void Store::SetSpeed(std::int64_t id, std::int64_t speed, std::string error, std::int64_t at) {
  auto s = state_.write();
  store::Profile* p = findProfile(s->data, id);
  if (!p) return;
  p->speed = speed;
  p->speedError = std::move(error);
  p->speedAt = at;
}

void Store::SetUnlock(std::int64_t id, std::vector<UnlockResult> results, std::int64_t at) {
  // The old list is destroyed after the lock is released.
  std::vector<UnlockResult> old;
  auto s = state_.write();
  store::Profile* p = findProfile(s->data, id);
  if (!p) return;
  old = std::exchange(p->unlock, std::move(results));
  p->unlockAt = at;
}

void Store::SetCountry(std::int64_t id, std::string country, std::string ip, std::string source, std::int64_t at) {
  auto s = state_.write();
  store::Profile* p = findProfile(s->data, id);
  if (!p) return;
  p->country = std::move(country);
  p->countryIp = std::move(ip);
  p->countrySource = std::move(source);
  p->countryAt = at;
}

void Store::AddTraffic(std::int64_t id, std::int64_t sent, std::int64_t received) {
  if (sent <= 0 && received <= 0) return;
  auto s = state_.write();
  store::Profile* p = findProfile(s->data, id);
  if (!p) return;
  p->upload = addSaturated(p->upload, sent);
  p->download = addSaturated(p->download, received);
}

Saved<int> Store::ClearResults(const std::vector<std::int64_t>& ids, bool latency, bool speed) {
  auto s = state_.write();
  int count = 0;
  for (std::int64_t id : ids) {
    store::Profile* p = findProfile(s->data, id);
    if (!p) continue;
    bool changed = false;
    if (latency && (p->latency != 0 || p->testedAt != 0)) {
      p->latency = 0;
      p->latencyError.clear();
      p->latencyKind.clear();
      p->testedAt = 0;
      changed = true;
    }
    if (speed && (p->speed != 0 || !p->speedError.empty() || p->speedAt != 0)) {
      p->speed = 0;
      p->speedError.clear();
      p->speedAt = 0;
      changed = true;
    }
    // A repeated id finds nothing left to clear, so each node counts once.
    if (changed) ++count;
  }
  if (count == 0) return {};
  return {count, saveDataLocked(*s)};
}

std::int64_t Store::SelectedID() const { return state_.read()->data.selectedId; }

common::Status Store::SetSelected(std::int64_t id) {
  auto s = state_.write();
  Data& d = s->data;
  if (id != 0) {
    const store::Profile* p = findProfile(d, id);
    if (!p) return common::fail(noNode());
    if (IsInfo(*p)) return common::fail(i18n::T("这是订阅里的信息条目，不是节点"));
  }
  d.selectedId = id;
  d.selectedPolicy = 0;
  return saveDataLocked(*s);
}

std::int64_t Store::SelectedPolicy() const {
  auto s = state_.read();
  const std::int64_t id = s->data.selectedPolicy;
  // The file keeps an id whose policy group is gone; it selects nothing.
  return id != 0 && hasPolicy(s->data, id) ? id : 0;
}

common::Status Store::SetSelectedPolicy(std::int64_t id) {
  auto s = state_.write();
  if (id != 0 && !hasPolicy(s->data, id)) return common::fail(noPolicy());
  s->data.selectedPolicy = id;
  return saveDataLocked(*s);
}

}  // namespace corvane::store

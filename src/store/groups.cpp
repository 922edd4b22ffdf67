// Group operations of the store.
#include <algorithm>
#include <unordered_set>

#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

namespace {

common::Error noGroup() { return common::Error(i18n::T("分组不存在")); }

}  // namespace

std::vector<store::Group> Store::Groups() const { return state_.read()->data.groups; }

// Copies the group out while s is still held, so the caller gets a value of its own and not a
// pointer into the stored list.
std::optional<store::Group> Store::Group(std::int64_t id) const {
  auto s = state_.read();
  const store::Group* g = findGroup(s->data, id);
  if (!g) return std::nullopt;
  return *g;
}

// Takes the caller's record except for id and isDefault, which are set here. The returned value is
// the record as stored, so callers learn the new id from it.
Saved<store::Group> Store::AddGroup(const store::Group& g) {
  auto s = state_.write();
  Data& d = s->data;
  // Reserving comes before the first change: on failure the caller gets an empty value and the
  // groups stay as they were.
  if (auto st = reserveIDsLocked(d, 1); !st) return {{}, st};
  store::Group stored = g;
  stored.id = nextIDLocked(d);
  stored.isDefault = false;
  // The order matters: the empty default goes first, the new group is appended, and only then is
  // the current group put right, when the new group is there to be chosen.
  dropEmptyDefaultLocked(d);
  d.groups.push_back(stored);
  fixCurrentGroupLocked(d);
  return {std::move(stored), saveDataLocked(*s)};
}

// Replaces the whole record, isDefault included. A caller that edits an old copy therefore
// overwrites whatever changed since it was read; UpdateGroupWith avoids that.
common::Status Store::UpdateGroup(const store::Group& g) {
  auto s = state_.write();
  store::Group* stored = findGroup(s->data, g.id);
  if (!stored) return common::fail(noGroup());
  *stored = g;
  return saveDataLocked(*s);
}

// fn runs while the write handle is held and works on a copy, so a failing fn leaves the stored
// group untouched and nothing is saved.
common::Status Store::UpdateGroupWith(std::int64_t id, const std::function<common::Status(store::Group&)>& fn) {
  auto s = state_.write();
  store::Group* stored = findGroup(s->data, id);
  if (!stored) return common::fail(noGroup());
  store::Group next = *stored;
  if (auto st = fn(next); !st) return st;
  // Put back after fn, since fn may have changed the id and nodes refer to their group by it.
  next.id = id;
  *stored = std::move(next);
  return saveDataLocked(*s);
}

common::Status Store::DeleteGroup(std::int64_t id) {
  auto s = state_.write();
  Data& d = s->data;
  // Also true for an empty list, where ensureGroupLocked needs an id just the same.
  const bool lastGoes =
      std::all_of(d.groups.begin(), d.groups.end(), [id](const store::Group& g) { return g.id == id; });
  // The default group that replaces the last one needs an id; check before
  // anything changes.
  if (lastGoes) {
    if (auto st = reserveIDsLocked(d, 1); !st) return st;
  }
  std::erase_if(d.groups, [id](const store::Group& g) { return g.id == id; });
  bool selectedGone = false;
  std::erase_if(d.profiles, [&](const store::Profile& p) {
    if (p.groupId != id) return false;
    if (p.id == d.selectedId) selectedGone = true;
    return true;
  });
  // Another group may hold a node with the same id; the selection then still points at something
  // and is kept.
  if (selectedGone && !anyHasID(d.profiles, d.selectedId)) d.selectedId = 0;
  if (auto st = ensureGroupLocked(d); !st) return st;
  fixCurrentGroupLocked(d);
  return saveDataLocked(*s);
}

// Named groups come first in the order of ids, then the rest in their old order. Unknown ids are
// skipped.
common::Status Store::ReorderGroups(const std::vector<std::int64_t>& ids) {
  auto s = state_.write();
  auto& groups = s->data.groups;
  std::vector<store::Group> ordered;
  ordered.reserve(groups.size());
  std::vector<bool> taken(groups.size(), false);
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (!taken[i] && groups[i].id == id) {
        taken[i] = true;
        ordered.push_back(std::move(groups[i]));
      }
    }
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!taken[i]) ordered.push_back(std::move(groups[i]));
  }
  groups = std::move(ordered);
  return saveDataLocked(*s);
}

std::int64_t Store::CurrentGroupID() const { return state_.read()->data.currentGroupId; }

common::Status Store::SetCurrentGroup(std::int64_t id) {
  auto s = state_.write();
  if (!hasGroup(s->data, id)) return common::fail(noGroup());
  s->data.currentGroupId = id;
  return saveDataLocked(*s);
}

}  // namespace corvane::store

#include "store/document.h"

#include <algorithm>
#include <limits>

#include "i18n/i18n.h"

namespace corvane::store {

namespace {

template <class D, class List>
auto* findByID(List& list, std::int64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const auto& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

Group* findGroup(Data& d, std::int64_t id) { return findByID<Data>(d.groups, id); }
const Group* findGroup(const Data& d, std::int64_t id) { return findByID<const Data>(d.groups, id); }
Profile* findProfile(Data& d, std::int64_t id) { return findByID<Data>(d.profiles, id); }
const Profile* findProfile(const Data& d, std::int64_t id) { return findByID<const Data>(d.profiles, id); }
bool hasGroup(const Data& d, std::int64_t id) { return findGroup(d, id) != nullptr; }

common::Status reserveIDsLocked(const Data& d, std::size_t n) {
  // A negative counter can only come from a damaged file; ids count on from
  // 0 then, since raiseNextID has already moved it past every stored id.
  const std::int64_t from = std::max<std::int64_t>(d.nextId, 0);
  if (from >= kMaxID || n > static_cast<std::uint64_t>(kMaxID - from)) return common::fail(i18n::T("编号已用尽"));
  return common::ok();
}

std::int64_t nextIDLocked(Data& d) {
  if (d.nextId < 0) d.nextId = 0;
  return ++d.nextId;
}

void raiseNextID(Data& d) {
  for (const auto& g : d.groups) d.nextId = std::max(d.nextId, g.id);
  for (const auto& p : d.profiles) d.nextId = std::max(d.nextId, p.id);
  for (const auto& p : d.policies) d.nextId = std::max(d.nextId, p.id);
}

common::Status ensureGroupLocked(Data& d) {
  if (!d.groups.empty()) return common::ok();
  if (auto st = reserveIDsLocked(d, 1); !st) return st;
  Group g;
  g.id = nextIDLocked(d);
  // Stored in the source language; the interface shows it translated.
  g.name = kDefaultGroupName;
  g.isDefault = true;
  d.groups.push_back(std::move(g));
  return common::ok();
}

void fixCurrentGroupLocked(Data& d) {
  if (!d.groups.empty() && !hasGroup(d, d.currentGroupId)) d.currentGroupId = d.groups.front().id;
}

void dropEmptyDefaultLocked(Data& d) {
  std::erase_if(d.groups, [&](const Group& g) {
    if (!g.isDefault) return false;
    return std::none_of(d.profiles.begin(), d.profiles.end(), [&](const Profile& p) { return p.groupId == g.id; });
  });
}

bool anyHasID(const std::vector<Profile>& nodes, std::int64_t id) {
  return std::any_of(nodes.begin(), nodes.end(), [id](const Profile& p) { return p.id == id; });
}

}  // namespace corvane::store

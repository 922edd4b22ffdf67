// Node operations of the store, the refresh of a subscription group among
// them.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/json.h"
#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

namespace {

common::Error noGroup() { return common::Error(i18n::T("分组不存在")); }
common::Error noNode() { return common::Error(i18n::T("节点不存在")); }

// Equal JSON encodings with sorted keys (443 and 443.0 are the same); an
// unset outbound counts as the empty object.
bool sameOutbound(const common::CompactJson& a, const common::CompactJson& b) {
  auto text = [](const common::CompactJson& v) { return v ? v.text() : std::string_view("{}"); };
  return text(a) == text(b);
}

}  // namespace

// Group id 0 stands for all groups. Nodes come back in list order, and an unknown group gives an
// empty list, not an error.
std::vector<store::Profile> Store::Profiles(std::int64_t groupId) const {
  auto s = state_.read();
  std::vector<store::Profile> out;
  for (const auto& p : s->data.profiles) {
    if (groupId == 0 || p.groupId == groupId) out.push_back(handOut(p));
  }
  return out;
}

std::optional<store::Profile> Store::Profile(std::int64_t id) const {
  auto s = state_.read();
  const store::Profile* p = findProfile(s->data, id);
  if (!p) return std::nullopt;
  return handOut(*p);
}

// The result follows ids, not the stored order: unknown ids are left out and a repeated id gives
// its node again, so {5, 9, 5} yields node 5 twice.
std::vector<store::Profile> Store::ProfilesByIDs(const std::vector<std::int64_t>& ids) const {
  auto s = state_.read();
  const auto& nodes = s->data.profiles;
  std::unordered_map<std::int64_t, std::size_t> first;
  first.reserve(nodes.size());
  // try_emplace keeps the first position if two nodes share an id.
  for (std::size_t i = 0; i < nodes.size(); ++i) first.try_emplace(nodes[i].id, i);
  std::vector<store::Profile> out;
  for (std::int64_t id : ids) {
    auto it = first.find(id);
    if (it != first.end()) out.push_back(handOut(nodes[it->second]));
  }
  return out;
}

// Id 0 adds a node at the end; another id replaces that node where it stands, even when its group
// changes, so the list order is kept.
Saved<store::Profile> Store::SaveProfile(const store::Profile& p) {
  store::Profile stored = p;
  stored.info = false;
  auto s = state_.write();
  Data& d = s->data;
  // Checked before an id is reserved, so a refused node changes nothing.
  if (!hasGroup(d, stored.groupId)) return {{}, common::fail(noGroup())};
  if (stored.id == 0) {
    if (auto st = reserveIDsLocked(d, 1); !st) return {{}, st};
    stored.id = nextIDLocked(d);
    d.profiles.push_back(stored);
  } else {
    store::Profile* old = findProfile(d, stored.id);
    if (!old) return {{}, common::fail(noNode())};
    *old = stored;
  }
  return {std::move(stored), saveDataLocked(*s)};
}

// Adds the whole batch or none of it: the group check and the reservation for all nodes come
// before the first change. The returned ids are in the order of nodes, and an empty batch still
// saves.
Saved<std::vector<std::int64_t>> Store::AddProfiles(std::int64_t groupId, std::vector<store::Profile> nodes) {
  auto s = state_.write();
  Data& d = s->data;
  if (!hasGroup(d, groupId)) return {{}, common::fail(noGroup())};
  if (auto st = reserveIDsLocked(d, nodes.size()); !st) return {{}, st};
  std::vector<std::int64_t> ids;
  ids.reserve(nodes.size());
  d.profiles.reserve(d.profiles.size() + nodes.size());
  for (auto& p : nodes) {
    p.id = nextIDLocked(d);
    p.groupId = groupId;
    p.info = false;
    ids.push_back(p.id);
    d.profiles.push_back(std::move(p));
  }
  return {std::move(ids), saveDataLocked(*s)};
}

// Swaps a group's nodes for a newly delivered list while keeping the identity of those already
// known. Nodes are matched by type and name, take over the old id and traffic, are put in order
// and then placed behind the nodes of the other groups. Old nodes without a match are dropped.
common::Status Store::ReplaceGroupProfiles(std::int64_t groupId, const std::vector<store::Profile>& nodes,
                                           bool keepOrder) {
  auto s = state_.write();
  Data& d = s->data;
  store::Group* group = findGroup(d, groupId);
  if (!group) return common::fail(noGroup());

  std::vector<store::Profile> old;
  std::vector<store::Profile> others;
  // Copied, not moved, because the reservation below can still fail and d.profiles must be whole
  // then.
  for (auto& p : d.profiles) (p.groupId == groupId ? old : others).push_back(p);

  // type|name -> the last old node with that key.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < old.size(); ++i) index.insert_or_assign(old[i].type + "|" + old[i].name, i);

  // Match first, so that the ids the new nodes need are known before
  // anything changes.
  constexpr std::size_t kNew = static_cast<std::size_t>(-1);
  // kNew marks a node without an old counterpart; any other value is a position in old.
  std::vector<std::size_t> match(nodes.size(), kNew);
  std::size_t fresh = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    auto it = index.find(nodes[k].type + "|" + nodes[k].name);
    if (it == index.end()) {
      ++fresh;
      continue;
    }
    match[k] = it->second;
    index.erase(it);  // a later record with the same key counts as new
  }
  // The last point at which the call can return without having changed the data.
  if (auto st = reserveIDsLocked(d, fresh); !st) return st;

  std::vector<store::Profile> copies;
  copies.reserve(nodes.size());
  std::vector<bool> taken(old.size(), false);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    store::Profile c = nodes[k];
    c.groupId = groupId;
    c.info = false;
    if (match[k] == kNew) {
      c.id = nextIDLocked(d);
    } else {
      const store::Profile& o = old[match[k]];
      taken[match[k]] = true;
      // Keeping the id keeps references by id valid, such as the selection and the members of
      // chains.
      c.id = o.id;
      c.upload = o.upload;
      c.download = o.download;
      // Country and test results belong to the outbound they were measured with. If it differs,
      // they stay as delivered, while the traffic counts carry on.
      if (sameOutbound(o.outbound, c.outbound)) {
        c.country = o.country;
        c.countryIp = o.countryIp;
        c.countrySource = o.countrySource;
        c.countryAt = o.countryAt;
        c.CopyResults(o);
      }
    }
    copies.push_back(std::move(c));
  }

  // Records the order of delivery, so it has to be filled before copies are moved from and
  // regardless of keepOrder or sorting.
  group->subOrder.clear();
  for (const auto& c : copies) group->subOrder.push_back(c.id);

  std::vector<store::Profile> ordered;
  ordered.reserve(copies.size());
  if (keepOrder) {
    // Copies that took an old node's place, in the order of those old
    // nodes, then the new ones in the order given.
    std::vector<std::size_t> byOld(old.size(), kNew);
    for (std::size_t k = 0; k < copies.size(); ++k) {
      if (match[k] != kNew) byOld[match[k]] = k;
    }
    for (std::size_t k : byOld) {
      if (k != kNew) ordered.push_back(std::move(copies[k]));
    }
    for (std::size_t k = 0; k < copies.size(); ++k) {
      if (match[k] == kNew) ordered.push_back(std::move(copies[k]));
    }
  } else {
    ordered = std::move(copies);
    group->manualOrder = false;
  }

  // A stored sort wins over both orders above, so newly arrived nodes also land in their sorted
  // place.
  if (!group->sortDir.empty()) {
    sortLocked(*s, group, ordered, group->sortBy, group->sortDir);
    group->manualOrder = true;
  }

  if (d.selectedId != 0) {
    bool selectedDropped = false;
    // Only an unmatched old node can take the selection with it. The id is then looked up in both
    // lists, since another node may carry the same one.
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!taken[i] && old[i].id == d.selectedId) selectedDropped = true;
    }
    if (selectedDropped && !anyHasID(others, d.selectedId) && !anyHasID(ordered, d.selectedId)) d.selectedId = 0;
  }

  others.reserve(others.size() + ordered.size());
  for (auto& p : ordered) others.push_back(std::move(p));
  d.profiles = std::move(others);
  return saveDataLocked(*s);
}

// Rearranges nodes only among the places the group already occupies, so nodes of other groups do
// not move. Ids that are unknown or belong to another group are ignored, and nodes not named
// follow in their old order.
common::Status Store::ReorderProfiles(std::int64_t groupId, const std::vector<std::int64_t>& ids) {
  auto s = state_.write();
  Data& d = s->data;
  store::Group* group = findGroup(d, groupId);
  if (!group) return common::fail(noGroup());

  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < d.profiles.size(); ++i) {
    if (d.profiles[i].groupId == groupId) places.push_back(i);
  }
  std::vector<std::size_t> order;  // positions into d.profiles
  order.reserve(places.size());
  std::vector<bool> used(places.size(), false);
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    for (std::size_t k = 0; k < places.size(); ++k) {
      if (!used[k] && d.profiles[places[k]].id == id) {
        used[k] = true;
        order.push_back(places[k]);
      }
    }
  }
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (!used[k]) order.push_back(places[k]);
  }
  std::vector<store::Profile> nodes;
  nodes.reserve(order.size());
  // Move everything out before writing back: the places overlap, and a direct assignment could
  // overwrite a node that is still to be moved.
  for (std::size_t i : order) nodes.push_back(std::move(d.profiles[i]));
  for (std::size_t k = 0; k < places.size(); ++k) d.profiles[places[k]] = std::move(nodes[k]);

  // A hand-made order ends the stored sort, which would otherwise be applied again at the next
  // refresh. Only groups with a url get the manualOrder mark.
  if (!group->url.empty()) group->manualOrder = true;
  group->sortBy.clear();
  group->sortDir.clear();
  return saveDataLocked(*s);
}

// Finds direct use only: if chain 8 contains chain 7 and 7 contains node 3, asking for 3 reports 7
// but not 8. Chains named in ids are left out themselves.
std::vector<store::Profile> Store::ChainsUsing(const std::vector<std::int64_t>& ids) const {
  std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
  auto s = state_.read();
  std::vector<store::Profile> out;
  for (const auto& p : s->data.profiles) {
    if (!p.IsChain() || wanted.contains(p.id)) continue;
    if (std::any_of(p.chain.begin(), p.chain.end(), [&](std::int64_t m) { return wanted.contains(m); })) {
      out.push_back(p);
    }
  }
  return out;
}

// The result has one entry for each id in the chain, in order. A missing member becomes an empty
// Profile with id 0, so positions still line up with chain.chain.
std::vector<store::Profile> Store::Members(const store::Profile& chain) const {
  auto s = state_.read();
  std::vector<store::Profile> out;
  out.reserve(chain.chain.size());
  for (std::int64_t id : chain.chain) {
    const store::Profile* p = findProfile(s->data, id);
    out.push_back(p ? *p : store::Profile{});
  }
  return out;
}

// Unknown ids are ignored, and the data is saved even if nothing was removed. Chains that name a
// deleted node keep its id.
common::Status Store::DeleteProfiles(const std::vector<std::int64_t>& ids) {
  std::unordered_set<std::int64_t> gone(ids.begin(), ids.end());
  auto s = state_.write();
  Data& d = s->data;
  bool selectedGone = false;
  std::erase_if(d.profiles, [&](const store::Profile& p) {
    if (!gone.contains(p.id)) return false;
    if (p.id == d.selectedId) selectedGone = true;
    return true;
  });
  // No search for another node with this id is needed, as DeleteGroup does: erasing goes by id, so
  // duplicates are gone too.
  if (selectedGone) d.selectedId = 0;
  return saveDataLocked(*s);
}

}  // namespace corvane::store

// Sorting a group's nodes and finding duplicate nodes: the free functions
// and the store operations built on them.
#include "store/sorting.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "common/json_fields.h"
#include "common/text.h"
#include "common/utf8.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

namespace {

bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipLeading(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    common::Rune r = common::decodeRune(s, pos);
    if (!common::isSpace(r.value) && !isRegionalIndicator(r.value)) break;
    pos += r.width;
  }
  return s.substr(pos);
}

// Two digit runs as numbers: leading zeros ignored, the longer run is the
// larger, runs of equal length compare byte by byte.
int compareNumbers(std::string_view a, std::string_view b) {
  // "007" becomes "7" and "000" becomes empty, so all runs of zeros are equal and sort below every
  // other number.
  auto strip = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::size_t digitRun(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && isDigit(s[end])) ++end;
  return end - pos;
}

// The byte order of UTF-8 texts is the order of their code points; U+FFFF
// stands for a node without region so that such nodes go last.
const std::string kNoRegion = "\xEF\xBF\xBF";

constexpr std::int64_t kUntested = 0;

// Latency classes: measured first, then untested, then failed.
int latencyClass(std::int64_t latency) {
  if (latency > 0) return 0;
  return latency == kUntested ? 1 : 2;
}

bool hasSpeed(const Profile& p) { return p.speedAt != 0 && p.speedError.empty() && p.speed > 0; }

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  a = skipLeading(a);
  b = skipLeading(b);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Digits are taken as a run only when both sides have one here; "1" against "a" is settled by
    // code points below. Equal numbers may differ in length, so each index moves by its own run:
    // for "07" and "7" by 2 and 1.
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t na = digitRun(a, i);
      std::size_t nb = digitRun(b, j);
      if (int c = compareNumbers(a.substr(i, na), b.substr(j, nb)); c != 0) return c;
      i += na;
      j += nb;
      continue;
    }
    common::Rune ra = common::decodeRune(a, i);
    common::Rune rb = common::decodeRune(b, j);
    char32_t la = common::toLower(ra.value);
    char32_t lb = common::toLower(rb.value);
    if (la != lb) return la < lb ? -1 : 1;
    i += ra.width;
    j += rb.width;
  }
  // No difference up to the end of the shorter text: the one with something left is the larger, so
  // "a0" against "a" gives 1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string DupKey(const Profile& p) {
  // The empty key means "not comparable". A caller has to test for it before using a set or map,
  // or all chains would count as one node.
  if (p.IsChain() || p.outbound.empty()) return {};
  // The stored text is already the canonical form.
  if (!p.outbound.member("tag")) return p.type + "|" + std::string(p.outbound.text());
  // p is const and must keep its tag, so the erase works on a copy. The result goes through
  // canonicalJson to match the text form used by the untagged path; otherwise a tagged and an
  // untagged twin would get different keys.
  common::json copy = *p.outbound.tree();
  copy.erase("tag");
  return p.type + "|" + common::canonicalJson(copy);
}

std::vector<Profile> DedupeList(const std::vector<Profile>& nodes) {
  std::vector<Profile> out;
  out.reserve(nodes.size());
  std::unordered_set<std::string> seen;
  for (const auto& p : nodes) {
    std::string key = DupKey(p);
    if (!key.empty() && !seen.insert(std::move(key)).second) continue;
    out.push_back(p);
  }
  return out;
}

void writeJson(common::JsonWriter& w, const DupSet& v) {
  w.beginObject();
  w.key("keep");
  writeJson(w, v.keep);
  w.key("drop");
  writeJson(w, v.drop);
  // Written only when true, so a reader has to take a missing "running" as false.
  if (v.running) w.field("running", true);
  w.endObject();
}

void sortProfiles(std::vector<Profile>& nodes, const Group* group, std::string_view by, std::string_view dir,
                  const RegionFunc& regionOf) {
  const std::size_t n = nodes.size();
  // Only these indexes are rearranged; the profiles stay where they are until the end, so an index
  // keeps naming the same node and the same entry in a key list through both sorts.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);

  // Base order: the subscription's order, then the rest by ascending id.
  std::unordered_map<std::int64_t, std::size_t> subPos;
  if (group) {
    // try_emplace keeps the first position of an id that the list repeats.
    for (std::size_t i = 0; i < group->subOrder.size(); ++i) subPos.try_emplace(group->subOrder[i], i);
  }
  // The first half of the pair puts listed nodes ahead of the rest. With subOrder {7, 3, 99, 5},
  // id 3 gives {0, 1} and the unlisted id 9 gives {1, 9}; an id without a node, such as 99, only
  // leaves a gap.
  auto basePos = [&](std::size_t i) -> std::pair<int, std::int64_t> {
    auto it = subPos.find(nodes[i].id);
    if (it != subPos.end()) return {0, static_cast<std::int64_t>(it->second)};
    return {1, nodes[i].id};
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return basePos(x) < basePos(y); });

  const bool desc = dir == kSortDesc;
  if (desc || dir == kSortAsc) {
    // Keys are worked out once per node; only the order of the indexes is
    // sorted.
    auto byText = [&](std::vector<std::string> keys, auto compare) {
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        int c = compare(keys[x], keys[y]);
        // The test is turned round, not the finished list, so nodes with equal keys keep their
        // base order in both directions.
        return desc ? c > 0 : c < 0;
      });
    };
    auto bytes = [](const std::string& a, const std::string& b) { return a.compare(b); };
    auto natural = [](const std::string& a, const std::string& b) { return NaturalCompare(a, b); };
    auto keysOf = [&](auto fn) {
      std::vector<std::string> keys(n);
      for (std::size_t i = 0; i < n; ++i) keys[i] = fn(nodes[i]);
      return keys;
    };

    if (by == "name") {
      byText(keysOf([](const Profile& p) { return p.name; }), natural);
    } else if (by == "type") {
      byText(keysOf([](const Profile& p) { return common::toLower(p.type); }), bytes);
    } else if (by == "server") {
      byText(keysOf([](const Profile& p) { return p.Server(); }), natural);
    } else if (by == "region") {
      // Calling an empty std::function throws, so without one the key is skipped.
      if (regionOf) {
        byText(keysOf([&](const Profile& p) {
                 std::string r = regionOf(p);
                 return r.empty() ? kNoRegion : r;
               }),
               bytes);
      }
    } else if (by == "latency") {
      // Untested and then failed nodes stay last in both directions; only
      // measured latencies follow the direction.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const std::int64_t a = nodes[x].latency;
        const std::int64_t b = nodes[y].latency;
        const int ca = latencyClass(a);
        const int cb = latencyClass(b);
        if (ca != cb) return ca < cb;
        if (ca != 0) return false;
        return desc ? a > b : a < b;
      });
    } else if (by == "speed") {
      // Nodes without a usable speed go last in both directions.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const bool ka = hasSpeed(nodes[x]);
        const bool kb = hasSpeed(nodes[y]);
        if (ka != kb) return ka;
        if (!ka) return false;
        return desc ? nodes[x].speed > nodes[y].speed : nodes[x].speed < nodes[y].speed;
      });
    }
  }

  std::vector<Profile> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

// ---- Store operations --------------------------------------------------------

void Store::sortLocked(const State& s, const store::Group* group, std::vector<store::Profile>& nodes,
                       std::string_view by, std::string_view dir) {
  sortProfiles(nodes, group, by, dir, s.regionOf);
}

void Store::SetRegionFunc(RegionFunc fn) {
  // SortGroup holds the same write lock while it calls the function, so it cannot be replaced in
  // the middle of a sort.
  auto s = state_.write();
  s->regionOf = std::move(fn);
}

common::Status Store::SortGroup(std::int64_t groupId, std::string_view by, std::string_view dir) {
  // "default" and an empty key clear both values. A key with an unknown direction loses only the
  // direction: "name" with "" is stored as "name" and "", and gives the base order.
  if (by == "default") by = {};
  if (by.empty() || (dir != kSortAsc && dir != kSortDesc)) dir = {};

  auto s = state_.write();
  Data& d = s->data;
  store::Group* group = findGroup(d, groupId);
  if (group) {
    group->sortBy = std::string(by);
    group->sortDir = std::string(dir);
    // A sorted subscription keeps its order across refreshes; an unsorted
    // one follows the subscription.
    if (!group->url.empty()) group->manualOrder = !dir.empty();

    // The group's nodes may lie between those of other groups. Their slots are remembered and
    // refilled in sorted order, so nodes of other groups do not move: with slots 0, 2 and 4, the
    // entries at 1 and 3 stay.
    std::vector<std::size_t> places;
    std::vector<store::Profile> nodes;
    for (std::size_t i = 0; i < d.profiles.size(); ++i) {
      if (d.profiles[i].groupId != groupId) continue;
      places.push_back(i);
      nodes.push_back(std::move(d.profiles[i]));
    }
    sortLocked(*s, group, nodes, by, dir);
    for (std::size_t k = 0; k < places.size(); ++k) d.profiles[places[k]] = std::move(nodes[k]);
  }
  // Reached for an unknown group as well, so that call still writes the file. For a locked store
  // saveDataLocked returns success without writing.
  return saveDataLocked(*s);
}

common::Status Store::SortAfterTest(std::int64_t groupId, std::string_view choice) {
  if (choice == "default") return SortGroup(groupId, "", "");
  if (choice == "latency") return SortGroup(groupId, "latency", kSortAsc);
  return common::ok();
}

// The caller must hold the lock. The result names positions in the profile list, so it is valid
// only until that list changes.
std::vector<Store::DupIndex> Store::findDuplicatesLocked(const State& s, std::int64_t preferred) {
  const Data& d = s.data;
  if (preferred == 0) preferred = d.selectedId;

  // Nodes of each group in stored order; a group id that appears twice is
  // taken once, and nodes without a group are no candidates.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> byGroup;
  for (std::size_t i = 0; i < d.profiles.size(); ++i) byGroup[d.profiles[i].groupId].push_back(i);

  struct Entry {
    std::vector<std::size_t> nodes;
    std::vector<int> ranks;
  };
  std::vector<Entry> entries;  // in the order of each key's first node
  std::unordered_map<std::string, std::size_t> keyIndex;
  std::unordered_set<std::int64_t> seenGroups;
  for (const auto& g : d.groups) {
    if (!seenGroups.insert(g.id).second) continue;
    auto it = byGroup.find(g.id);
    if (it == byGroup.end()) continue;
    // The lowest rank is kept: 0 for the preferred node, 1 for a group without a URL, 2 for one
    // with a URL.
    const int groupRank = g.url.empty() ? 1 : 2;
    for (std::size_t i : it->second) {
      std::string key = DupKey(d.profiles[i]);
      if (key.empty()) continue;
      auto [pos, added] = keyIndex.try_emplace(std::move(key), entries.size());
      if (added) entries.emplace_back();
      Entry& e = entries[pos->second];
      e.nodes.push_back(i);
      e.ranks.push_back(preferred != 0 && d.profiles[i].id == preferred ? 0 : groupRank);
    }
  }

  std::vector<DupIndex> sets;
  for (const Entry& e : entries) {
    if (e.nodes.size() < 2) continue;
    // The strict comparison keeps the earliest of equal ranks: ranks {2, 1, 1} select index 1.
    // Earlier means by group order first, then by position in the profile list.
    std::size_t best = 0;
    for (std::size_t k = 1; k < e.nodes.size(); ++k) {
      if (e.ranks[k] < e.ranks[best]) best = k;
    }
    DupIndex set;
    set.keep = e.nodes[best];
    set.running = e.ranks[best] == 0;
    for (std::size_t k = 0; k < e.nodes.size(); ++k) {
      if (k != best) set.drop.push_back(e.nodes[k]);
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

std::vector<DupSet> Store::FindDuplicates(std::int64_t preferred) const {
  auto s = state_.read();
  std::vector<DupSet> out;
  for (const DupIndex& set : findDuplicatesLocked(*s, preferred)) {
    DupSet ds;
    ds.keep = handOut(s->data.profiles[set.keep]);
    for (std::size_t i : set.drop) ds.drop.push_back(handOut(s->data.profiles[i]));
    ds.running = set.running;
    out.push_back(std::move(ds));
  }
  return out;
}

Saved<int> Store::DeleteDuplicates(std::int64_t preferred) {
  auto s = state_.write();
  Data& d = s->data;
  std::vector<DupIndex> sets = findDuplicatesLocked(*s, preferred);
  if (sets.empty()) return {};

  std::unordered_map<std::int64_t, std::int64_t> keptFor;  // dropped id -> kept id
  std::vector<bool> dropped(d.profiles.size(), false);
  int count = 0;
  for (const DupIndex& set : sets) {
    for (std::size_t i : set.drop) {
      // Ids are read now, while the positions still fit; the list is rebuilt below.
      keptFor.try_emplace(d.profiles[i].id, d.profiles[set.keep].id);
      dropped[i] = true;
      ++count;
    }
  }
  // One lookup is enough: a node belongs to one set at most, so a kept node is never itself
  // replaced. An id that was not dropped comes back unchanged.
  auto mapped = [&](std::int64_t id) {
    auto it = keptFor.find(id);
    return it == keptFor.end() ? id : it->second;
  };

  std::vector<store::Profile> kept;
  kept.reserve(d.profiles.size() - static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < d.profiles.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(d.profiles[i]));
  }
  d.profiles = std::move(kept);

  for (auto& p : d.profiles) {
    if (!p.IsChain()) continue;
    // A chain keeps its length and order, so two members may become the same id: with 3 replaced
    // by 4, {3, 6, 4, 9} turns into {4, 6, 4, 9}.
    for (auto& member : p.chain) member = mapped(member);
  }
  for (auto& policy : d.policies) {
    std::vector<std::int64_t> members;
    std::unordered_set<std::int64_t> seen;
    // Twins may both be members, so repeats are left out after mapping and the first position
    // counts: with 3 to 4 and 5 and 7 to 6, {3, 4, 7, 9, 5} becomes {4, 6, 9}.
    for (std::int64_t id : policy.members) {
      std::int64_t m = mapped(id);
      if (seen.insert(m).second) members.push_back(m);
    }
    policy.members = std::move(members);
    policy.selected = mapped(policy.selected);
  }
  d.selectedId = mapped(d.selectedId);

  return {count, saveDataLocked(*s)};
}

}  // namespace corvane::store

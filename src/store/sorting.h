#pragma once
// Ordering the nodes of a group, and recognising nodes that are the same
// server imported twice. The store operations built on these (SortGroup,
// SortAfterTest, FindDuplicates, DeleteDuplicates, SetRegionFunc) are
// members of Store; what is here touches only what it is given.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/profiles.h"

namespace corvane::store {

// A node's region for the region sort: set by the application. It runs with
// the store's write lock held and must not call the store.
using RegionFunc = std::function<std::string(const Profile&)>;

// One set of duplicate nodes, for the front end.
struct DupSet {
  Profile keep;
  std::vector<Profile> drop;
  bool running = false;  // the kept node is the one in use
};
void writeJson(common::JsonWriter& w, const DupSet& v);

// Natural order of two display texts: -1, 0 or 1. Leading white space and
// flag letters (regional indicators) are skipped; digit runs compare as
// numbers of any length (never converted); other characters by their
// lower-cased code point.
int NaturalCompare(std::string_view a, std::string_view b);

// Type, "|" and the canonical JSON of the outbound without its "tag"; empty
// for a chain and for an empty outbound (such nodes are never duplicates).
std::string DupKey(const Profile& p);

// The first node of each non-empty key, in list order; nodes whose key is
// empty all stay.
std::vector<Profile> DedupeList(const std::vector<Profile>& nodes);

// The sort keys and directions as a group stores them.
inline constexpr std::string_view kSortAsc = "asc";
inline constexpr std::string_view kSortDesc = "desc";

// Orders the nodes of one group: first the group's subscription order (ids
// in its subOrder, in that order, then the rest by ascending id), then,
// with a direction, a stable sort by the key. group may be null (no
// subscription order). regionOf is called once per node for the "region"
// key; without it that key leaves the base order.
void sortProfiles(std::vector<Profile>& nodes, const Group* group, std::string_view by, std::string_view dir,
                  const RegionFunc& regionOf);

}  // namespace corvane::store

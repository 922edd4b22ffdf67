#pragma once
// Small steps on the node-file document that several store operations
// share. Functions named ...Locked are called on the store's own document,
// with its lock held; the others touch only what they are given.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "store/profiles.h"

namespace corvane::store {

// The stored name of the group that the store adds when there is none (the
// interface shows it translated).
inline constexpr char kDefaultGroupName[] = "默认分组";

// The first record with the id, or nullptr (lookups take the first match in
// list order).
Group* findGroup(Data& d, std::int64_t id);
const Group* findGroup(const Data& d, std::int64_t id);
Profile* findProfile(Data& d, std::int64_t id);
const Profile* findProfile(const Data& d, std::int64_t id);
bool hasGroup(const Data& d, std::int64_t id);

// The page holds ids as JavaScript numbers, exact only up to 2^53: the
// counter never hands out a larger id and imports refuse larger ones.
inline constexpr std::int64_t kMaxID = std::int64_t{1} << 53;

// Succeeds when the counter can hand out n more ids (up to kMaxID);
// otherwise "编号已用尽" and the caller changes nothing.
[[nodiscard]] common::Status reserveIDsLocked(const Data& d, std::size_t n);
// Raises nextId by one and returns it; the caller has reserved the id.
std::int64_t nextIDLocked(Data& d);

// Raises nextId to the largest group, node or policy-group id, so that a
// document whose counter is behind its ids cannot hand out an id twice.
void raiseNextID(Data& d);

// When there is no group: appends the default group "默认分组" with the next
// id. Fails only when the counter is used up.
[[nodiscard]] common::Status ensureGroupLocked(Data& d);
// Points currentGroupId at the first group when it names none.
void fixCurrentGroupLocked(Data& d);
// Removes every default group that holds no node.
void dropEmptyDefaultLocked(Data& d);

// Whether any node of the list has the id.
bool anyHasID(const std::vector<Profile>& nodes, std::int64_t id);

}  // namespace corvane::store

// Export and import of the node-file document (the node part of backups),
// and counting a document.
#include "store/transfer.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_fields.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

using common::field;
using common::toJsonText;

namespace {

using common::Status;

bool badID(std::int64_t id) { return id < 0 || id > kMaxID; }

bool anyBad(const std::vector<std::int64_t>& ids) {
  for (std::int64_t id : ids) {
    if (badID(id)) return true;
  }
  return false;
}

// Every id field of an imported document, the counter included, lies in
// 0..2^53. With that, the counter cannot overflow while the import raises it
// or draws from it.
bool idsInRange(const Data& d) {
  if (badID(d.nextId) || badID(d.selectedId) || badID(d.currentGroupId) || badID(d.selectedPolicy)) return false;
  for (const auto& g : d.groups) {
    if (badID(g.id) || anyBad(g.subOrder)) return false;
  }
  for (const auto& p : d.profiles) {
    if (badID(p.id) || badID(p.groupId) || anyBad(p.chain)) return false;
  }
  for (const auto& p : d.policies) {
    if (badID(p.id) || badID(p.groupId) || badID(p.selected) || badID(p.from) || anyBad(p.members)) return false;
  }
  return true;
}

struct Document {
  Data data;
  // The text holds a list of groups or nodes; "null", "{}" and the like do
  // not, and must not replace the store's document with an empty one.
  bool hasNodePart = false;
};

[[nodiscard]] common::Result<Document> readDocument(std::string_view bytes) {
  auto doc = common::parseJson(bytes);
  if (!doc) return std::unexpected(doc.error());
  Document out;
  try {
    if (auto st = readValue(*doc, out.data); !st) return std::unexpected(st.error());
  } catch (const std::exception& e) {
    return common::fail(std::string("json: ") + e.what());
  }
  for (const char* key : {"groups", "profiles"}) {
    const common::json* v = common::findKey(*doc, key);
    if (v && v->is_array()) out.hasNodePart = true;
  }
  return out;
}

common::Error lockedError() { return common::Error(i18n::T("配置已锁定")); }

using IDs = std::map<std::int64_t, std::int64_t>;

// The next id of the store's counter, or "编号已用尽".
[[nodiscard]] common::Result<std::int64_t> drawID(Data& d) {
  if (auto st = reserveIDsLocked(d, 1); !st) return std::unexpected(st.error());
  return nextIDLocked(d);
}

std::string nodeKey(std::int64_t groupId, const Profile& p) {
  return std::to_string(groupId) + "|" + p.type + "|" + p.name;
}

// Replaces the store's document with the imported one; ids stay as they are.
[[nodiscard]] Status replaceWith(Data& d, Data imported, IDMap& maps) {
  for (const auto& g : imported.groups) maps.Groups.insert_or_assign(g.id, g.id);
  for (const auto& p : imported.profiles) maps.Nodes.insert_or_assign(p.id, p.id);
  for (const auto& p : imported.policies) maps.Policies.insert_or_assign(p.id, p.id);
  raiseNextID(imported);
  if (auto st = ensureGroupLocked(imported); !st) return st;
  fixCurrentGroupLocked(imported);
  d = std::move(imported);
  return common::ok();
}

// Merges the imported document into d. Subscription groups are matched by
// address and their nodes by type and name; everything else arrives with new
// ids, drawn for groups first, then nodes, then policy groups. On failure
// (the counter used up) d may be half changed: the caller works on a copy.
[[nodiscard]] Status mergeInto(Data& d, const Data& imported, IDMap& maps) {
  // Store groups by trimmed address; of two with one address the later.
  std::unordered_map<std::string, std::int64_t> byURL;
  for (const auto& g : d.groups) {
    if (!g.url.empty()) byURL.insert_or_assign(std::string(common::trimSpace(g.url)), g.id);
  }
  // The store's nodes as they are before anything is added; the later of
  // two with one key.
  std::unordered_map<std::string, std::int64_t> nodeIndex;
  nodeIndex.reserve(d.profiles.size());
  for (const auto& p : d.profiles) nodeIndex.insert_or_assign(nodeKey(p.groupId, p), p.id);

  // Imported group id -> whether it was matched with a store group.
  std::unordered_map<std::int64_t, bool> matched;
  struct Added {
    std::size_t index;  // in d.groups
    const Group* from;  // the imported record
  };
  std::vector<Added> addedGroups;
  for (const auto& g : imported.groups) {
    if (!g.url.empty()) {
      if (auto it = byURL.find(std::string(common::trimSpace(g.url))); it != byURL.end()) {
        maps.Groups.insert_or_assign(g.id, it->second);
        matched.insert_or_assign(g.id, true);
        continue;
      }
    }
    auto id = drawID(d);
    if (!id) return std::unexpected(id.error());
    Group copy = g;
    copy.id = *id;
    copy.isDefault = false;
    d.groups.push_back(std::move(copy));
    addedGroups.push_back({d.groups.size() - 1, &g});
    maps.Groups.insert_or_assign(g.id, *id);
    matched.insert_or_assign(g.id, false);
  }

  std::vector<Profile> setAside;
  for (const auto& p : imported.profiles) {
    auto group = maps.Groups.find(p.groupId);
    if (group == maps.Groups.end()) continue;  // its group did not come along
    if (matched[p.groupId]) {
      // Nothing is added to a matched group; its node of the same type and
      // name stands for the imported one.
      if (auto it = nodeIndex.find(nodeKey(group->second, p)); it != nodeIndex.end()) {
        maps.Nodes.insert_or_assign(p.id, it->second);
      }
      continue;
    }
    auto id = drawID(d);
    if (!id) return std::unexpected(id.error());
    Profile copy = p;
    copy.id = *id;
    copy.groupId = group->second;
    maps.Nodes.insert_or_assign(p.id, *id);
    setAside.push_back(std::move(copy));
  }
  d.profiles.reserve(d.profiles.size() + setAside.size());
  for (auto& p : setAside) {
    // A hop that did not come along becomes 0 in place (a missing member).
    for (auto& hop : p.chain) hop = IDMap::lookup(maps.Nodes, hop);
    d.profiles.push_back(std::move(p));
  }

  for (const Added& a : addedGroups) {
    std::vector<std::int64_t> order;
    for (std::int64_t old : a.from->subOrder) {
      if (std::int64_t id = IDMap::lookup(maps.Nodes, old); id != 0) order.push_back(id);
    }
    d.groups[a.index].subOrder = std::move(order);
  }

  for (const auto& p : imported.policies) {
    auto id = drawID(d);
    if (!id) return std::unexpected(id.error());
    Policy copy = p;
    copy.id = *id;
    copy.groupId = IDMap::lookup(maps.Groups, p.groupId);
    copy.selected = IDMap::lookup(maps.Nodes, p.selected);
    copy.members.clear();
    for (std::int64_t old : p.members) {
      if (std::int64_t m = IDMap::lookup(maps.Nodes, old); m != 0) copy.members.push_back(m);
    }
    // The group whose Clash import made it, as that group is known here: an
    // unmapped id could name an unrelated group of this store, whose next
    // import would then remove the policy group.
    copy.from = IDMap::lookup(maps.Groups, p.from);
    maps.Policies.insert_or_assign(p.id, *id);
    d.policies.push_back(std::move(copy));
  }

  dropEmptyDefaultLocked(d);
  if (auto st = ensureGroupLocked(d); !st) return st;
  fixCurrentGroupLocked(d);
  return common::ok();
}

}  // namespace

void writeJson(common::JsonWriter& w, const DataSummary& v) {
  w.beginObject();
  w.key("groups");
  w.integer(v.groups);
  w.key("subscriptions");
  w.integer(v.subscriptions);
  w.key("nodes");
  w.integer(v.nodes);
  w.key("chains");
  w.integer(v.chains);
  w.key("policies");
  w.integer(v.policies);
  w.endObject();
}

common::Result<DataSummary> SummarizeData(std::string_view bytes) {
  auto doc = readDocument(bytes);
  if (!doc) return std::unexpected(doc.error());
  const Data& d = doc->data;
  DataSummary sum;
  sum.groups = static_cast<std::int64_t>(d.groups.size());
  for (const auto& g : d.groups) {
    if (!g.url.empty()) ++sum.subscriptions;
  }
  for (const auto& p : d.profiles) ++(p.IsChain() ? sum.chains : sum.nodes);
  sum.policies = static_cast<std::int64_t>(d.policies.size());
  return sum;
}

common::Result<std::string> Store::ExportData() const {
  auto s = state_.read();
  if (s->locked) return common::fail(lockedError());
  return toJsonText(s->data);
}

Saved<IDMap> Store::ImportData(std::string_view bytes, bool replace) {
  // Read and checked before the lock is taken.
  auto doc = readDocument(bytes);
  if (!doc) return {{}, std::unexpected(doc.error())};
  if (!idsInRange(doc->data)) return {{}, common::fail(i18n::T("导入的数据含有无效的编号"))};
  if (replace && !doc->hasNodePart) return {{}, common::fail(i18n::T("没有可导入的节点数据"))};

  auto s = state_.write();
  if (s->locked) return {{}, common::fail(lockedError())};
  IDMap maps;
  // Built on a copy, so that a failure half way changes nothing.
  Data next;
  if (replace) {
    if (auto st = replaceWith(next, std::move(doc->data), maps); !st) return {{}, st};
  } else {
    next = s->data;
    if (auto st = mergeInto(next, doc->data, maps); !st) return {{}, st};
  }
  s->data = std::move(next);
  return {std::move(maps), saveDataLocked(*s)};
}

}  // namespace corvane::store

/*
 * Carries out the page's edits to groups and nodes, and exports nodes as links. The constructor
 * registers each operation by name; a call then waits for the store, lets it do the work and,
 * after a change, sends events so that the page can show it. The data stays in the store, and the
 * events follow its change. Saving the node in use also restarts the core, on a background task
 * that stop() ends.
 */
#include "app/groups.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/regions.h"
#include "common/format.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "link/export.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

// The page reads this event to drop the cleared figures it keeps.
struct ResultsCleared {
  // The ids as asked for, which may include nodes that had nothing to clear.
  std::vector<std::int64_t> ids;
  bool latency = false;
  bool speed = false;
};

constexpr auto kResultsClearedFields = std::tuple{
    common::field("ids", &ResultsCleared::ids),
    common::field("latency", &ResultsCleared::latency),
    common::field("speed", &ResultsCleared::speed),
};

void writeJson(common::JsonWriter& w, const ResultsCleared& v) { common::writeFields(w, v, kResultsClearedFields); }

// The outbound's JSON value; an absent one is null.
json outboundOf(const store::Profile& p) {
  auto tree = p.outbound.tree();
  return tree ? *tree : json();
}

// Group ids in order of first appearance.
void addOnce(std::vector<std::int64_t>& ids, std::int64_t id) {
  // Nodes of groups 3, 1, 3 give 3, 1, so each group is refreshed once.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

bool httpAddress(std::string_view url) {
  return common::hasPrefix(url, "http://") || common::hasPrefix(url, "https://");
}

}  // namespace

Groups::Groups(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });

  Registry& ops = app.ops();
  ops.add("SetCurrentGroup", {"groupId"}, [this](std::int64_t id) { return SetCurrentGroup(id); });
  ops.add("AddGroup", {"name"}, [this](const std::string& name) { return AddGroup(name); });
  ops.add("EditGroup", {"group"}, [this](const store::Group& g) { return EditGroup(g); });
  ops.add("DeleteGroup", {"groupId"}, [this](std::int64_t id) { return DeleteGroup(id); });
  ops.add("SaveProfile", {"profile"}, [this](const store::Profile& p) { return SaveProfile(p); });
  ops.add("DeleteProfiles", {"ids"}, [this](const std::vector<std::int64_t>& ids) { return DeleteProfiles(ids); });
  ops.add("DeleteUnavailable", {"groupId"}, [this](std::int64_t id) { return DeleteUnavailable(id); });
  ops.add("FindDuplicates", [this] { return FindDuplicates(); });
  ops.add("DeleteDuplicates", [this] { return DeleteDuplicates(); });
  ops.add("SortGroup", {"groupId", "by", "dir"},
          [this](std::int64_t id, const std::string& by, const std::string& dir) { return SortGroup(id, by, dir); });
  ops.add("ReorderProfiles", {"groupId", "ids"},
          [this](std::int64_t id, const std::vector<std::int64_t>& ids) { return ReorderProfiles(id, ids); });
  ops.add("ExportLinks", {"ids"}, [this](const std::vector<std::int64_t>& ids) { return ExportLinks(ids); });
  ops.add("ClearResults", {"ids", "latency", "speed"},
          [this](const std::vector<std::int64_t>& ids, bool latency, bool speed) {
            return ClearResults(ids, latency, speed);
          });
}

Groups::~Groups() { stop(); }

void Groups::stop() { tasks_.stopAll(); }

// Reads process and node under one lock, so both belong to the same run. Gives 0 when nothing
// runs, which callers pass on or compare without a test of their own.
std::int64_t Groups::runningNode() const {
  auto s = app_.state().read();
  return s->proc ? s->runningID : 0;
}

void Groups::emitGroupsOf(const std::vector<std::int64_t>& groupIds) {
  for (std::int64_t g : groupIds) app_.emitProfiles(g);
}

// ---- Groups ------------------------------------------------------------------------

common::Status Groups::SetCurrentGroup(std::int64_t id) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto result = (*st)->SetCurrentGroup(id);
  // Sent after a refusal as well, so the page is told what the store really holds.
  app_.emitState();
  return result;
}

common::Result<store::Group> Groups::AddGroup(const std::string& name) {
  const std::string trimmed(common::trimSpace(name));
  if (trimmed.empty()) return common::fail(T("请输入分组名称"));
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  store::Group g;
  g.name = trimmed;
  auto added = (*st)->AddGroup(g);
  // Two steps share one status: the new group becomes the current one only if it was added. If
  // only the second step fails, the caller gets its error and the group remains.
  common::Status result = added.status;
  if (result) result = (*st)->SetCurrentGroup(added.value.id);
  app_.emitState();
  if (!result) return common::fail(result.error());
  return std::move(added.value);
}

common::Status Groups::EditGroup(const store::Group& g) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  if (!(*st)->Group(g.id)) return common::fail(T("分组不存在"));
  // Trimmed before the check, so an address with spaces around it passes and is stored without
  // them; an empty one is allowed.
  const std::string url(common::trimSpace(g.url));
  // The address is fetched on every refresh: only web addresses.
  if (!url.empty() && !httpAddress(url)) return common::fail(T("订阅地址必须以 http:// 或 https:// 开头"));
  // Only these fields change: a refresh that runs meanwhile keeps what it
  // wrote (its info and DNS).
  auto result = (*st)->UpdateGroupWith(g.id, [&](store::Group& stored) {
    stored.name = std::string(common::trimSpace(g.name));
    stored.url = url;
    stored.userAgent = std::string(common::trimSpace(g.userAgent));
    return common::ok();
  });
  app_.emitState();
  return result;
}

common::Status Groups::DeleteGroup(std::int64_t id) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto result = (*st)->DeleteGroup(id);
  app_.emitState();
  return result;
}

// ---- Nodes --------------------------------------------------------------------------

common::Result<store::Profile> Groups::SaveProfile(store::Profile p) {
  // Checked before the store is waited for, so a broken outbound changes nothing. It must be an
  // object with a non-empty string as type: {"type":5} and {} are both refused.
  const json given = outboundOf(p);
  auto type = given.is_object() ? given.find("type") : given.end();
  if (!given.is_object() || type == given.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    return common::fail(T("出站配置缺少 type 字段"));
  }
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());

  // A chain has no outbound of its own and is saved with its hops elsewhere.
  json outbound = given;
  outbound.erase("tag");
  p.type = outbound["type"].get<std::string>();
  p.outbound = std::make_shared<const json>(std::move(outbound));
  p.chain.clear();
  p.name = std::string(common::trimSpace(p.name));
  if (p.name.empty()) p.name = p.type;

  if (p.id != 0) {
    // The caller's copy may hold old figures. Results, traffic and country come from the stored
    // node, so a test that finished while the node was being edited is not undone.
    if (auto old = (*st)->Profile(p.id)) {
      p.CopyResults(*old);
      p.upload = old->upload;
      p.download = old->download;
      // The country belongs to the server: a changed outbound may name
      // another one.
      if (sameJSON(outboundOf(*old), outboundOf(p))) {
        // A rename alone keeps the country; a change in the outbound clears it, and a new look-up
        // is started after the save.
        p.country = old->country;
        p.countryIp = old->countryIp;
        p.countrySource = old->countrySource;
        p.countryAt = old->countryAt;
      } else {
        p.country.clear();
        p.countryIp.clear();
        p.countrySource.clear();
        p.countryAt = 0;
      }
    }
  }

  auto saved = (*st)->SaveProfile(p);
  if (!saved.ok()) return common::fail(saved.status.error());
  const std::int64_t id = saved.value.id;
  app_.emitProfiles(saved.value.groupId);
  if (auto* regions = app_.find<Regions>()) regions->startLocateServers({id});
  // The core runs with the old outbound until it restarts. The restart goes on a task, so the save
  // returns without waiting for it; a failure is only logged.
  if (runningNode() == id) {
    tasks_.spawn([this](std::stop_token) {
      if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
    });
  }
  return std::move(saved.value);
}

common::Status Groups::DeleteProfiles(const std::vector<std::int64_t>& ids) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  std::vector<std::int64_t> groups;
  // Groups are read before the delete; afterwards the ids would find no nodes and no group would
  // be refreshed.
  for (const auto& p : (*st)->ProfilesByIDs(ids)) addOnce(groups, p.groupId);
  auto result = (*st)->DeleteProfiles(ids);
  emitGroupsOf(groups);
  app_.emitState();
  return result;
}

common::Result<int> Groups::DeleteUnavailable(std::int64_t groupId) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  std::vector<std::int64_t> failed;
  for (const auto& p : (*st)->Profiles(groupId)) {
    // Only a negative latency counts as unavailable; a node at 0 is kept.
    if (p.latency < 0) failed.push_back(p.id);
  }
  if (auto s = DeleteProfiles(failed); !s) return common::fail(s.error());
  return static_cast<int>(failed.size());
}

common::Result<std::vector<store::DupSet>> Groups::FindDuplicates() const {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // The store is told which node is in use, 0 for none. DeleteDuplicates passes the same value, so
  // the list shown and the delete are judged alike while the run doesn't change.
  return (*st)->FindDuplicates(runningNode());
}

common::Result<int> Groups::DeleteDuplicates() {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto removed = (*st)->DeleteDuplicates(runningNode());
  // Looks at the count before the status: if some nodes went before a failure, the page still
  // hears of it. All groups are sent, since the count doesn't say which were touched.
  if (removed.value > 0) {
    for (const auto& g : (*st)->Groups()) app_.emitProfiles(g.id);
    app_.emitState();
  }
  if (!removed.ok()) return common::fail(removed.status.error());
  return removed.value;
}

common::Status Groups::SortGroup(std::int64_t groupId, const std::string& by, const std::string& dir) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto result = (*st)->SortGroup(groupId, by, dir);
  app_.emitState();
  app_.emitProfiles(groupId);
  return result;
}

common::Status Groups::ReorderProfiles(std::int64_t groupId, const std::vector<std::int64_t>& ids) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto result = (*st)->ReorderProfiles(groupId, ids);
  // As in SortGroup, both events follow a refusal too, so a page that already shows the new order
  // can return to the stored one.
  app_.emitState();
  app_.emitProfiles(groupId);
  return result;
}

common::Result<std::string> Groups::ExportLinks(const std::vector<std::int64_t>& ids) const {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  std::vector<std::string> links;
  std::optional<common::Error> firstFailure;
  for (const auto& p : (*st)->ProfilesByIDs(ids)) {
    // A chain has no outbound of its own to put in a link; it is skipped and is not an error.
    if (p.IsChain()) continue;
    auto link = link::Export(p.name, outboundOf(p));
    if (link) {
      links.push_back(std::move(*link));
    } else if (!firstFailure) {
      firstFailure = common::errorf("%s: %w", p.name, link.error());
    }
  }
  // One bad node doesn't spoil the rest: with two links and one failure, the two come back. The
  // first failure is returned only when no link was made; chains alone, or no ids, give an empty
  // text.
  if (links.empty() && firstFailure) return common::fail(std::move(*firstFailure));
  return common::join(links, "\n");
}

common::Result<int> Groups::ClearResults(const std::vector<std::int64_t>& ids, bool latency, bool speed) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto cleared = (*st)->ClearResults(ids, latency, speed);
  if (!cleared.ok()) return common::fail(cleared.status.error());
  if (cleared.value == 0) return 0;
  std::vector<std::int64_t> groups;
  // The nodes are still there after clearing, so unlike in DeleteProfiles their groups can be read
  // now.
  for (const auto& p : (*st)->ProfilesByIDs(ids)) addOnce(groups, p.groupId);
  emitGroupsOf(groups);
  app_.emitValue("results-cleared", ResultsCleared{ids, latency, speed});
  return cleared.value;
}

}  // namespace corvane::app

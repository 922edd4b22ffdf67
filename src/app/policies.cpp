/*
 * Maps stored policy groups to member nodes, and connects the editor and page operations, the
 * store and the running core. The constructor hangs the connect hooks and registers the
 * operations. From then on a connect asks for its groups through policyForConnect and
 * policyInputs, and each run drives policyLoop. Code that talks to the core first copies the
 * process and tags out of the shared state, releases that lock, and then sends the request.
 * Because the run can change in between, a result is written back only after checking that the
 * state still holds the same process. Where the running core cannot take a change, the fallback is
 * a restart.
 */
#include "app/policies.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>
#include <utility>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "config/rules.h"
#include "core/context.h"
#include "core/process.h"
#include "geo/places.h"
#include "i18n/i18n.h"
#include "store/routing.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

using common::field;

// The main selector of every run.
constexpr std::string_view kMainSelector = "proxy";
// Asking the core which member a group uses is cut off after this long.
constexpr auto kNowTimeout = std::chrono::seconds(2);

constexpr auto kMemberFields = std::tuple{
    field("id", &PolicyMember::id),           field("name", &PolicyMember::name),
    field("type", &PolicyMember::type),       field("latency", &PolicyMember::latency),
    field("country", &PolicyMember::country),
};

// Turns id-to-tag into tag-to-id, since the core answers with tags. emplace keeps the first entry,
// so if ids 3 and 8 shared a tag, the tag would map to 3, the lower id.
std::map<std::string, std::int64_t> reverse(const std::map<std::int64_t, std::string>& tags) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, tag] : tags) out.emplace(tag, id);
  return out;
}

// The run with the policy group's tag in it (maybe "") and its nodes by tag.
PolicyGroups::Follow followOf(const RunState& s, std::int64_t policy) {
  // Everything is copied, and the process is held by shared pointer, so the caller can drop the
  // state lock before it uses the result.
  PolicyGroups::Follow f;
  f.proc = s.proc;
  f.policy = policy;
  if (auto it = s.policyTags.find(policy); it != s.policyTags.end()) f.tag = it->second;
  f.nodeByTag = reverse(s.nodeTags);
  return f;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------

void writeJson(common::JsonWriter& w, const PolicyMember& m) { common::writeFields(w, m, kMemberFields); }

// The group's own keys go straight into the object opened here, so they sit beside "nodes", "now"
// and "rules" and not in a nested object.
void writeJson(common::JsonWriter& w, const PolicyView& v) {
  w.beginObject();
  store::writePolicyKeys(w, v.policy);
  w.key("nodes");
  w.beginArray();
  for (const auto& m : v.nodes) writeJson(w, m);
  w.endArray();
  w.field("now", v.now);
  w.field("rules", v.rules);
  w.endObject();
}

void writeJson(common::JsonWriter& w, const std::vector<PolicyView>& list) {
  w.beginArray();
  for (const auto& v : list) writeJson(w, v);
  w.endArray();
}

// ---- Members ---------------------------------------------------------------------

std::string memberCountry(const store::Profile& node, std::string_view countrySource) {
  // A stored country from another source is ignored even when it is set, so changing the source in
  // the settings can move a node into or out of a country group.
  if (!node.country.empty() && node.countrySource == countrySource) return node.country;
  return geo::Guess(node.name);
}

std::vector<store::Profile> policyMembers(const store::Store& st, const store::Policy& p) {
  const std::string source = st.Settings().countrySource;
  std::vector<store::Profile> out;
  // Both ways of choosing members pass through here, so a node with a chain error is dropped
  // whether it was picked by hand or matched.
  auto take = [&](store::Profile node) {
    if (chainError(st, node)) return;
    out.push_back(std::move(node));
  };
  if (p.match == "manual") {
    for (auto& node : st.ProfilesByIDs(p.members)) {
      // The limit counts nodes kept, not nodes looked at: with 120 listed and 30 of the first 50
      // dropped for chain errors, the remaining 70 still fit and 90 come out.
      if (out.size() >= kMaxPolicyMembers) break;
      take(std::move(node));
    }
    return out;
  }
  std::function<bool(const store::Profile&)> matches;
  if (p.match == "country") {
    matches = [&](const store::Profile& n) { return memberCountry(n, source) == p.country; };
  } else if (p.match == "keyword") {
    const auto keywords = p.Keywords();
    // One keyword found anywhere in the name is enough. The name is lowercased first, while the
    // keywords are compared just as Keywords() returns them.
    matches = [keywords](const store::Profile& n) {
      const std::string name = common::toLower(n.name);
      return std::any_of(keywords.begin(), keywords.end(),
                         [&](const std::string& k) { return name.find(k) != std::string::npos; });
    };
  } else {
    // An unknown match kind gives no members, which policyForConnect then reports as an error and
    // policyInputs logs and skips.
    return out;
  }
  for (auto& node : st.Profiles(p.groupId)) {
    if (out.size() >= kMaxPolicyMembers) break;
    if (matches(node)) take(std::move(node));
  }
  return out;
}

// ---- The component -----------------------------------------------------------------

PolicyGroups::PolicyGroups(App& app) : app_(app), conn_(*app.find<Connection>()) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });

  ConnectHooks& hooks = conn_.hooks();
  hooks.policyForConnect = [this] { return policyForConnect(); };
  hooks.policyInputs = [this](const store::Settings& s) { return policyInputs(s); };
  hooks.runTasks.push_back([this](const RunContext& run) { policyLoop(run); });

  Registry& ops = app.ops();
  ops.add("SavePolicy", {"policy"}, [this](store::Policy p) { return SavePolicy(std::move(p)); });
  ops.add("DeletePolicy", {"id"}, [this](std::int64_t id) { return DeletePolicy(id); });
  ops.add("UsePolicy", {"id"}, [this](std::int64_t id) { return UsePolicy(id); });
  ops.add("SelectPolicyNode", {"policyId", "nodeId"},
          [this](std::int64_t policyId, std::int64_t nodeId) { return SelectPolicyNode(policyId, nodeId); });
  ops.add("GetPolicies", [this] { return GetPolicies(); });
}

PolicyGroups::~PolicyGroups() { stop(); }

void PolicyGroups::stop() {
  // The stop request comes first: core requests carry this token, so a task waiting on the core is
  // told to give up before the tasks themselves are stopped.
  life_.request_stop();
  tasks_.stopAll();
}

// ---- Editing ----------------------------------------------------------------------

common::Result<store::Policy> PolicyGroups::SavePolicy(store::Policy p) {
  p.name = std::string(common::trimSpace(p.name));
  if (p.name.empty()) return common::fail(T("请填写名称"));
  if (p.match == "manual") {
    if (p.members.empty()) return common::fail(T("请至少选择一个节点"));
  } else if (p.match == "country") {
    if (p.country.empty()) return common::fail(T("请选择地区"));
  } else if (p.match == "keyword") {
    if (p.Keywords().empty()) return common::fail(T("请填写关键词"));
  } else {
    return common::fail(T("未知的筛选方式"));
  }
  // Runs after the checks, so what is stored, and returned to the editor, is the tidied record.
  p.Tidy();

  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto saved = (*st)->SavePolicy(p);
  if (!saved.ok()) return common::fail(saved.status.error());
  // Uses the id from the store's answer, not the one in the request.
  restartIfPolicyUsed(saved.value.id);
  return std::move(saved.value);
}

common::Status PolicyGroups::DeletePolicy(std::int64_t id) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  if (auto deleted = (*st)->DeletePolicy(id); !deleted) return deleted;
  store::Settings s = (*st)->Settings();
  // When no routing target named the group, the settings are left alone and no settings save, with
  // its possible restart, takes place.
  if (!s.DropPolicy(id)) return {};
  return saveSettings(s);
}

common::Status PolicyGroups::saveSettings(const store::Settings& s) {
  // Through the settings operation when there is one, so the change is
  // applied like any settings change from the page.
  if (app_.ops().has("SaveSettings")) {
    // Operations take their arguments as JSON, so the settings are encoded, parsed back and passed
    // as the single element of an argument array.
    auto text = encodeResult(s);
    if (!text) return common::fail(text.error());
    auto arg = common::parseJson(*text);
    if (!arg) return common::fail(arg.error());
    Reply r = app_.ops().call("SaveSettings", json::array({std::move(*arg)}));
    if (!r) return common::fail(r.error());
    return {};
  }
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  if (auto saved = (*st)->SaveSettings(s); !saved) return saved;
  // Routing targets reach the core's configuration.
  auto restarted = app_.restartIfRunning();
  app_.emitState();
  return restarted;
}

void PolicyGroups::restartIfPolicyUsed(std::int64_t id) {
  auto st = app_.storeIfOpen();
  if (!st) return;
  // The selected group is checked first; the routing settings are searched only when that does not
  // match.
  bool used = st->SelectedPolicy() == id;
  if (!used) {
    const auto named = config::UsedPolicies(st->Settings());
    used = std::find(named.begin(), named.end(), id) != named.end();
  }
  if (!used) return;
  // The restart runs as a task so that the save can return at once. Its failure therefore has no
  // caller to go to and ends in the log.
  tasks_.spawn([&app = app_](std::stop_token) {
    // The connect logs why a start failed; the editor's save has returned.
    if (auto r = app.restartIfRunning(); !r) app.log(r.error().message());
  });
}

// ---- Use ----------------------------------------------------------------------------

common::Status PolicyGroups::UsePolicy(std::int64_t id) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  if (auto chosen = (*st)->SetSelectedPolicy(id); !chosen) return chosen;

  common::Status result;
  if (app_.isRunning()) {
    // An id of 0 means leaving the group, so the stored selected node takes over. When nothing is
    // running, the stored choice is enough and the result stays a success.
    const bool switched = id != 0 ? switchPolicy(id) : conn_.switchNode((*st)->SelectedID());
    if (!switched) result = app_.restartIfRunning();
  }
  app_.emitState();
  return result;
}

bool PolicyGroups::switchPolicy(std::int64_t id) {
  // Held through the follow at the end, and released on return, before UsePolicy falls back to a
  // restart.
  std::lock_guard op(app_.opMu());
  std::shared_ptr<core::Process> proc;
  std::string tag;
  {
    auto s = app_.state().read();
    proc = s->proc;
    if (auto it = s->policyTags.find(id); it != s->policyTags.end()) tag = it->second;
  }
  // No tag means the group was not built into this run's configuration, so the core has nothing to
  // select and the caller must restart.
  if (!proc || tag.empty()) return false;

  if (auto sel = proc->API().SelectProxy(core::Context(life_.get_token()), kMainSelector, tag); !sel) {
    app_.log(T("切换节点失败，将重启内核: ") + sel.error().message());
    return false;
  }
  {
    auto s = app_.state().write();
    // Records the group only if the run is still the one that was asked; a newer run keeps its own
    // value.
    if (s->proc == proc) s->runningPolicy = id;
  }
  if (auto st = app_.storeIfOpen()) {
    if (auto p = st->Policy(id)) app_.log(T("已切换到分组代理: ") + p->name);
  }
  // Asks for the member right away, so runningID can already be correct when the call returns,
  // without waiting for the next round of the loop.
  followPolicy();
  return true;
}

common::Status PolicyGroups::SelectPolicyNode(std::int64_t policyId, std::int64_t nodeId) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // Stored before the core is touched, so a restart further down picks up the new choice too.
  if (auto picked = (*st)->SetPolicySelected(policyId, nodeId); !picked) return picked;

  std::shared_ptr<core::Process> proc;
  std::string groupTag, nodeTag;
  {
    auto s = app_.state().read();
    proc = s->proc;
    if (auto it = s->policyTags.find(policyId); it != s->policyTags.end()) groupTag = it->second;
    if (auto it = s->nodeTags.find(nodeId); it != s->nodeTags.end()) nodeTag = it->second;
  }
  // The next connect selects the stored pick.
  if (!proc || groupTag.empty()) return {};
  if (!nodeTag.empty()) {
    // Success ends here; a refusal falls through to the restart, as does a node without a tag in
    // this run.
    if (proc->API().SelectProxy(core::Context(life_.get_token()), groupTag, nodeTag)) return {};
  }
  return app_.restartIfRunning();
}

// ---- Following ------------------------------------------------------------------------

std::optional<PolicyGroups::Follow> PolicyGroups::followStart() const {
  Follow f;
  {
    auto s = app_.state().read();
    f = followOf(*s, s->runningPolicy);
  }
  if (f.policy == 0 || f.tag.empty() || !f.proc) return std::nullopt;
  return f;
}

bool PolicyGroups::followApply(const Follow& f, std::int64_t nodeId) {
  // 0 is nowNode's "not known", so a silent core leaves the last known node in place.
  if (nodeId == 0) return false;
  {
    // The comparison and the write share one write lock, so no switch can slip between them.
    // Logging, the exit check and the state event follow after it is released.
    auto s = app_.state().write();
    // A reconnect or a switch since the question makes the answer stale.
    if (s->proc != f.proc || s->runningPolicy != f.policy || s->runningID == nodeId) return false;
    s->runningID = nodeId;
  }
  if (auto st = app_.storeIfOpen()) {
    if (auto node = st->Profile(nodeId)) app_.log(common::sprintf(T("分组代理正在使用节点: %s"), node->name));
  }
  // The hook is copied into the task, which keeps the follow loop from waiting for the exit check.
  if (auto exitCheck = conn_.hooks().afterSwitch) tasks_.spawn([exitCheck](std::stop_token) { exitCheck(); });
  app_.emitState();
  return true;
}

void PolicyGroups::followPolicy() {
  auto f = followStart();
  if (!f) return;
  (void)followApply(*f, nowNode(*f->proc, f->tag, f->nodeByTag));
}

std::int64_t PolicyGroups::nowNode(const core::Process& proc, std::string_view tag,
                                   const std::map<std::string, std::int64_t>& nodeByTag) const {
  // The time limit keeps a core that does not answer from holding up the follow loop or the group
  // list for long.
  auto now = proc.API().SelectedProxy(core::Context(life_.get_token()).withTimeout(kNowTimeout), tag);
  if (!now) return 0;  // no answer: the present member stays unknown
  auto it = nodeByTag.find(*now);
  return it == nodeByTag.end() ? 0 : it->second;
}

void PolicyGroups::policyLoop(const RunContext& run) {
  // The run's first follow, right after the start.
  followPolicy();
  while (sleepFor(app_.clock(), app_.timings().policyFollow, run.stop)) followPolicy();
}

std::string PolicyGroups::policyNowName(std::int64_t id) const {
  Follow f;
  {
    auto s = app_.state().read();
    f = followOf(*s, id);
  }
  if (!f.proc || f.tag.empty()) return "";
  const std::int64_t node = nowNode(*f.proc, f.tag, f.nodeByTag);
  auto st = app_.storeIfOpen();
  if (node == 0 || !st) return "";
  auto p = st->Profile(node);
  return p ? p->name : "";
}

// ---- Listing ----------------------------------------------------------------------------

common::Result<std::vector<PolicyView>> PolicyGroups::GetPolicies() const {
  auto stored = app_.waitStore();
  if (!stored) return common::fail(stored.error());
  const store::Store& st = **stored;

  const store::Settings settings = st.Settings();
  // Counts routing steps per group over rules and scenes together: two rules and one scene aimed
  // at group 5 give 3. A target that is no policy group yields 0 and is not counted.
  std::map<std::int64_t, std::int64_t> steps;
  for (const auto& r : settings.rules) {
    if (auto id = store::TargetPolicy(r.target); id != 0) ++steps[id];
  }
  for (const auto& sc : settings.scenes) {
    if (auto id = store::TargetPolicy(sc.target); id != 0) ++steps[id];
  }

  // One snapshot serves the whole list, so every group is judged against the same run.
  std::shared_ptr<core::Process> proc;
  std::map<std::int64_t, std::string> policyTags;
  std::map<std::int64_t, std::string> nodeTags;
  {
    auto s = app_.state().read();
    proc = s->proc;
    policyTags = s->policyTags;
    nodeTags = s->nodeTags;
  }
  const auto nodeByTag = reverse(nodeTags);

  std::vector<PolicyView> out;
  for (auto& p : st.Policies()) {
    PolicyView v;
    v.rules = steps[p.id];
    for (const auto& m : policyMembers(st, p)) {
      v.nodes.push_back({m.id, m.name, m.type, m.latency, memberCountry(m, settings.countrySource)});
    }
    // Groups are asked one after another, each with its own time limit. A group outside the run is
    // not asked and keeps 0.
    if (auto tag = policyTags.find(p.id); proc && tag != policyTags.end())
      v.now = nowNode(*proc, tag->second, nodeByTag);
    // Moved last, because the lookups above still read p.
    v.policy = std::move(p);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- For the connect step -----------------------------------------------------------------

common::Result<config::PolicyInput> PolicyGroups::policyForConnect() const {
  auto stored = app_.waitStore();
  if (!stored) return common::fail(stored.error());
  const store::Store& st = **stored;
  const std::int64_t id = st.SelectedPolicy();
  // An empty input is a success that means "no group"; only a group without usable members is an
  // error.
  if (id == 0) return config::PolicyInput{};
  auto p = st.Policy(id);
  if (!p) return config::PolicyInput{};  // deleted since: a connect through the node
  auto members = policyMembers(st, *p);
  if (members.empty()) {
    return common::fail(common::sprintf(T("分组代理“%s”没有可用节点，请换一个分组代理或节点"), p->name));
  }
  return config::PolicyInput{std::move(*p), std::move(members)};
}

std::vector<config::PolicyInput> PolicyGroups::policyInputs(const store::Settings& s) const {
  std::vector<config::PolicyInput> out;
  auto st = app_.storeIfOpen();
  if (!st) return out;
  for (std::int64_t id : config::UsedPolicies(s)) {
    auto p = st->Policy(id);
    // A missing or empty group is skipped, not fatal, so one bad routing target does not stop the
    // connect, unlike the selected group in policyForConnect.
    if (!p) {
      app_.log(T("规则用到的分组代理已被删除，改走当前节点"));
      continue;
    }
    auto members = policyMembers(*st, *p);
    if (members.empty()) {
      app_.log(common::sprintf(T("分组代理“%s”没有可用节点，改走当前节点"), p->name));
      continue;
    }
    out.push_back({std::move(*p), std::move(members)});
  }
  return out;
}

}  // namespace corvane::app

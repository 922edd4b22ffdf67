/*
 * Checks the chain editor's record against the store, builds a whole replacement node from it and
 * saves that, then sends the list events, restarts the core if the saved chain is the running
 * node, and hands the id to Regions. What the stored chain already had is copied in first and the
 * editor's own measurement is laid over it, so those two steps must keep their order. Saving runs
 * in the caller; only the restart goes to a task.
 */
#include "app/chains.h"

#include <utility>

#include "app/chain_check.h"
#include "app/regions.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

constexpr auto kChainExitFields = std::tuple{
    common::field("ip", &ChainExit::ip),
    common::field("country", &ChainExit::country),
};

constexpr auto kChainInputFields = std::tuple{
    common::field("id", &ChainInput::id),           common::field("groupId", &ChainInput::groupId),
    common::field("name", &ChainInput::name),       common::field("chain", &ChainInput::chain),
    common::field("latency", &ChainInput::latency), common::field("exit", &ChainInput::exit),
};

// Runs at the end of the scope it is made in.
template <class F>
struct AtExit {
  F fn;
  // Runs on every way out of the scope, early error returns included.
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

common::Status readValue(const common::json& v, ChainExit& out) {
  return common::readFields(v, out, kChainExitFields, "ChainExit");
}
common::Status readValue(const common::json& v, ChainInput& out) {
  return common::readFields(v, out, kChainInputFields, "ChainInput");
}

Chains::Chains(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  Registry& ops = app.ops();
  ops.add("SaveChain", {"chain"}, [this](const ChainInput& in) { return SaveChain(in); });
  ops.add("ChainsUsing", {"ids"}, [this](const std::vector<std::int64_t>& ids) { return ChainsUsing(ids); });
}

Chains::~Chains() { stop(); }

void Chains::stop() { tasks_.stopAll(); }

common::Result<ProfileView> Chains::SaveChain(const ChainInput& in) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  if (auto hops = checkMembers(**st, in.chain); !hops) return common::fail(hops.error());
  std::string name(common::trimSpace(in.name));
  if (name.empty()) name = T("链式代理");

  std::int64_t groupId = in.groupId;
  if (groupId == -1) {
    auto made = (*st)->AddGroup(store::Group{.name = T("链式代理")});
    if (!made.ok()) return common::fail(made.status.error());
    groupId = made.value.id;
    // The new group stays even if a later step returns an error, so its event is sent here and not
    // after the save.
    app_.emitState();
  }
  auto g = (*st)->Group(groupId);
  if (!g) return common::fail(T("分组不存在"));
  if (!g->url.empty()) return common::fail(T("链式代理只能保存在手动分组里"));

  store::Profile p;
  p.id = in.id;
  p.groupId = groupId;
  p.name = name;
  p.type = "chain";
  // A chain has no outbound of its own; its hops supply them.
  p.outbound = std::make_shared<const common::json>(common::json::object());
  p.chain = in.chain;

  // A chain moved out of another group leaves that group's list changed,
  // whether or not the save succeeds.
  std::int64_t oldGroup = 0;
  // The guard reads oldGroup by reference when the function is left, so oldGroup has to be
  // declared before it. On success the old group's event therefore follows the new group's.
  AtExit oldGroupEvent{[&] {
    if (oldGroup != 0) app_.emitProfiles(oldGroup);
  }};
  if (in.id != 0) {
    auto old = (*st)->Profile(in.id);
    if (!old || !old->IsChain()) return common::fail(T("节点不存在"));
    // p starts out blank, so whatever is not copied from the stored chain is lost. Traffic is kept
    // for any hops.
    p.upload = old->upload;
    p.download = old->download;
    // Results belong to the path: the same hops keep them.
    if (sameJSON(old->chain, p.chain)) {
      p.CopyResults(*old);
      p.country = old->country;
      p.countryIp = old->countryIp;
      p.countrySource = old->countrySource;
      p.countryAt = old->countryAt;
    }
    if (old->groupId != groupId) oldGroup = old->groupId;
  }

  const std::int64_t now = common::unixSeconds(app_.clock().now());
  // Zero means nothing was measured and leaves a copied latency standing.
  if (in.latency != 0) {
    p.latency = in.latency;
    p.latencyError.clear();
    p.testedAt = now;
  }
  if (in.exit && !in.exit->country.empty()) {
    p.country = in.exit->country;
    p.countryIp = in.exit->ip;
    p.countrySource = "exit";
    p.countryAt = now;
  }

  auto saved = (*st)->SaveProfile(p);
  if (!saved.ok()) return common::fail(saved.status.error());
  const std::int64_t id = saved.value.id;
  app_.emitProfiles(groupId);
  // The read lock is held for this comparison only and is released before the restart is spawned.
  const bool running = [&] {
    auto s = app_.state().read();
    return s->proc && s->runningID == id;
  }();
  if (running) {
    // The caller gets its reply without waiting for the restart, so a failure can only go to the
    // log.
    tasks_.spawn([this](std::stop_token) {
      if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
    });
  }
  if (auto* regions = app_.find<Regions>()) regions->startLocateServers({id});
  return view(**st, std::move(saved.value));
}

std::vector<std::string> Chains::ChainsUsing(const std::vector<std::int64_t>& ids) const {
  std::vector<std::string> names;
  // A store that cannot be had gives an empty list, not an error.
  auto st = app_.waitStore();
  if (!st) return names;
  for (const auto& c : (*st)->ChainsUsing(ids)) names.push_back(c.name);
  return names;
}

}  // namespace corvane::app

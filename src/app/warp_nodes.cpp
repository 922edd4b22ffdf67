/*
 * Registers a new device over HTTP and stores the answer as a WireGuard profile. AddWarp first
 * waits for the store, then registers, then lets addWarpNode find or make the group and add the
 * profile. The log line and the two events come last, so a step that fails returns its error
 * before any of them.
 */
#include "app/warp_nodes.h"

#include <chrono>
#include <memory>

#include "i18n/i18n.h"
#include "store/store.h"
#include "warp/warp.h"

namespace corvane::app {

using i18n::T;

namespace {

// The whole registration, connection and answer included.
constexpr auto kRegisterLimit = std::chrono::seconds(30);

}  // namespace

WarpNodes::WarpNodes(App& app) : app_(app) {
  app.ops().add("AddWarp", [this] { return AddWarp(); });
}

WarpNodes::~WarpNodes() { stop(); }

// A stop request cannot be taken back, so an AddWarp that begins after this gets a token that is
// already stopped.
void WarpNodes::stop() { life_.request_stop(); }

common::Result<store::Profile> WarpNodes::AddWarp() {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const std::string proxy = app_.isRunning() ? "http://" + proxyAddr((*st)->Settings()) : std::string();
  const common::http::Proxied client{hooks_.http ? *hooks_.http : common::http::defaultClient(), proxy, kRegisterLimit};
  warp::Options opts;
  if (!hooks_.apiBase.empty()) opts.apiBase = hooks_.apiBase;
  opts.clock = &app_.clock();
  auto reg = warp::Register(life_.get_token(), client, opts);
  if (!reg) return common::fail(reg.error());
  auto node = addWarpNode(**st, reg->name, reg->endpoint);
  if (!node) return node;
  app_.log(T("已添加 WARP 节点: ") + node->name);
  app_.emitProfiles(node->groupId);
  app_.emitState();
  return node;
}

common::Result<store::Profile> addWarpNode(store::Store& st, const std::string& name, const common::json& endpoint) {
  std::int64_t groupId = 0;
  for (const auto& g : st.Groups()) {
    // A group with a URL is passed over even when its name matches.
    if (g.url.empty() && g.name == kWarpGroup) groupId = g.id;  // the last one
  }
  if (groupId == 0) {
    auto made = st.AddGroup(store::Group{.name = std::string(kWarpGroup)});
    if (!made.ok()) return common::fail(made.status.error());
    groupId = made.value.id;
  }
  store::Profile p;
  p.name = name;
  p.type = "wireguard";
  p.outbound = std::make_shared<const common::json>(endpoint);
  auto added = st.AddProfiles(groupId, {p});
  if (!added.ok()) return common::fail(added.status.error());
  // Guards the front() below, which is undefined on an empty vector.
  if (added.value.empty()) return common::fail("the WARP node was not stored");
  p.id = added.value.front();
  p.groupId = groupId;
  return p;
}

}  // namespace corvane::app

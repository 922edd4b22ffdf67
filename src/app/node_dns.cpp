/*
 * Registers the DNS operations with the app and hooks a look-up watch into the connection. Changes
 * to a group's DNS go to the store and then through one shared step that sends the state and
 * restarts a running core. A trace builds a config from unsaved settings and keeps only the
 * recorded steps. For a run, watchLookups resets the watch with the run's input; output lines then
 * pass through coreLine, which turns recognised failures into stored marks and events.
 */
#include "app/node_dns.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/connection.h"
#include "common/files.h"
#include "common/text.h"
#include "config/build.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "testrun/results.h"

namespace corvane::app {

using i18n::T;

namespace {

// The node a DNS trace runs for when no stored node can be used.
store::Profile placeholderNode() {
  store::Profile p;
  p.id = -1;
  p.name = "-";
  p.type = "socks";
  p.outbound = std::make_shared<const common::json>(
      common::json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1080}});
  return p;
}

}  // namespace

bool ownNodeDNS(const config::GroupDNSMap& groups, const store::Profile& node, const store::Settings& s) {
  return !config::NodeResolver(s.dnsOverrides, groups, node.ServerHost(), node.groupId).empty();
}

NodeDnsOps::NodeDnsOps(App& app) : app_(app), lookups_(std::make_shared<config::LookupWatch>(app.clock())) {
  if (auto* conn = app.find<Connection>()) {
    conn->hooks().watchLookups = [this](const config::Input& in) { watchLookups(in); };
    // Holds its own share of the watch and not this component, so the watch lives as long as the
    // hook does.
    conn->hooks().coreLog = [&app, lookups = lookups_](std::string_view line) { coreLine(app, *lookups, line); };
  }
  Registry& ops = app.ops();
  ops.add("SetGroupDNS", {"groupId", "remote", "resolver"},
          [this](std::int64_t id, const std::string& remote, const std::string& resolver) {
            return SetGroupDNS(id, remote, resolver);
          });
  ops.add("UseSubscriptionDNS", {"groupId", "on"},
          [this](std::int64_t id, bool on) { return UseSubscriptionDNS(id, on); });
  ops.add("DNSOverrideHits", {"overrides"},
          [this](const std::vector<store::DNSOverride>& overrides) { return DNSOverrideHits(overrides); });
  ops.add("DNSPath", {"settings"}, [this](const store::Settings& s) { return DNSPath(s); });
}

common::Status NodeDnsOps::afterDNSChange(const common::Status& stored) {
  // Sent before the result is checked, so the page is refreshed after a refused change too. A
  // failed restart is returned as the error although the new DNS stays stored.
  app_.emitState();
  if (!stored) return stored;
  return app_.restartIfRunning();
}

common::Status NodeDnsOps::SetGroupDNS(std::int64_t groupId, const std::string& remote, const std::string& resolver) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  store::GroupDNS dns;
  dns.remote = std::string(common::trimSpace(remote));
  dns.resolver = std::string(common::trimSpace(resolver));
  std::optional<store::GroupDNS> own;
  // One filled field is enough to store an entry. Trimming comes first, so " " and "" leave own
  // unset, which removes the group's DNS.
  if (!dns.remote.empty() || !dns.resolver.empty()) own = std::move(dns);
  return afterDNSChange((*st)->SetGroupDNS(groupId, own));
}

common::Status NodeDnsOps::UseSubscriptionDNS(std::int64_t groupId, bool on) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  return afterDNSChange((*st)->UseSubscriptionDNS(groupId, on));
}

common::Result<std::vector<config::OverrideHits>> NodeDnsOps::DNSOverrideHits(
    const std::vector<store::DNSOverride>& overrides) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  return config::NodeOverrideCounts(overrides, (*st)->Profiles(0));
}

common::Result<std::vector<config::DNSStep>> NodeDnsOps::DNSPath(store::Settings settings) {
  auto stored = app_.waitStore();
  if (!stored) return common::fail(stored.error());
  const std::shared_ptr<store::Store> st = *stored;
  settings.fillDefaults();
  const config::GroupDNSMap groups = st->GroupDNS();

  auto trace = [&](const store::Profile& node) -> common::Result<std::vector<config::DNSStep>> {
    // Fresh for each call, so steps of a failed build for the selected node never mix into the
    // placeholder's trace.
    std::vector<config::DNSStep> steps;
    config::Input in;
    in.Settings = settings;
    in.Node = node;
    in.Member = [st](std::int64_t id) { return st->Profile(id); };
    in.RuleSetDir = common::pathToUtf8(app_.ruleSetDir());
    in.SkipMissingRuleSets = true;
    in.GroupDNS = groups;
    in.DNSTrace = &steps;
    auto doc = config::Build(in);
    if (!doc) return common::fail(doc.error());
    return steps;
  };

  // Id 0 means no selection. A selected node that is gone or does not build falls through to the
  // placeholder, and its error is dropped.
  if (const std::int64_t sel = st->SelectedID(); sel != 0) {
    if (auto node = st->Profile(sel)) {
      if (auto steps = trace(*node)) return steps;
    }
  }
  return trace(placeholderNode());
}

void NodeDnsOps::watchLookups(const config::Input& in) {
  std::map<std::int64_t, bool> subscription;
  if (auto st = app_.storeIfOpen()) {
    for (const auto& g : st->Groups()) subscription[g.id] = !g.url.empty();
  }
  lookups_->Reset(in, subscription);
}

void NodeDnsOps::coreLine(App& app, config::LookupWatch& lookups, std::string_view line) {
  app.logs().Append(std::string(line));
  auto failed = lookups.Failed(line);
  if (!failed) return;
  // Marks and the warning are checked separately, so a failure without nodes to mark can still
  // warn.
  if (!failed->Nodes.empty()) {
    const std::int64_t at = common::unixSeconds(app.clock().now());
    const std::string why = T("解析失败");
    auto st = app.storeIfOpen();
    for (std::int64_t id : failed->Nodes) {
      // The store may be closed while the core still writes; the event below goes out regardless.
      if (st) st->SetLatency(id, -1, why, at, "url");
      app.emitValue("latency", testrun::LatencyResult{.ID = id, .Latency = -1, .Error = why, .Kind = "url"});
    }
  }
  if (failed->Warn) app.emitValue("node-dns-failed", NodeLookupFailed{failed->Group, failed->Host});
}

}  // namespace corvane::app

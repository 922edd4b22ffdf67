// Policy groups and the DNS of subscription groups.
#include <algorithm>

#include "common/text.h"
#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

namespace {

common::Error noGroup() { return common::Error(i18n::T("分组不存在")); }
common::Error noPolicy() { return common::Error(i18n::T("分组代理不存在")); }

// The pointer leads into d.policies, so it is good only until that list is changed. Null means
// there is no such policy.
store::Policy* findPolicy(Data& d, std::int64_t id) {
  auto it = std::find_if(d.policies.begin(), d.policies.end(), [id](const store::Policy& p) { return p.id == id; });
  return it == d.policies.end() ? nullptr : &*it;
}

}  // namespace

std::vector<store::Policy> Store::Policies() const { return state_.read()->data.policies; }

std::optional<store::Policy> Store::Policy(std::int64_t id) const {
  auto s = state_.read();
  for (const auto& p : s->data.policies) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

// Id 0 adds a policy under an id from the counter shared with groups and nodes; another id must
// exist already and its record is replaced as a whole.
Saved<store::Policy> Store::SavePolicy(const store::Policy& p) {
  store::Policy stored = p;
  auto s = state_.write();
  Data& d = s->data;
  if (stored.id == 0) {
    if (auto st = reserveIDsLocked(d, 1); !st) return {{}, st};
    stored.id = nextIDLocked(d);
    d.policies.push_back(stored);
  } else {
    store::Policy* old = findPolicy(d, stored.id);
    if (!old) return {{}, common::fail(noPolicy())};
    *old = stored;
  }
  return {std::move(stored), saveDataLocked(*s)};
}

// An unknown id is no error and still saves. The selection is compared with id itself, so it is
// cleared even if no such policy was stored.
common::Status Store::DeletePolicy(std::int64_t id) {
  auto s = state_.write();
  Data& d = s->data;
  std::erase_if(d.policies, [id](const store::Policy& p) { return p.id == id; });
  if (d.selectedPolicy == id) d.selectedPolicy = 0;
  return saveDataLocked(*s);
}

// nodeId is stored as given, without a check that such a node exists.
common::Status Store::SetPolicySelected(std::int64_t policyId, std::int64_t nodeId) {
  auto s = state_.write();
  store::Policy* p = findPolicy(s->data, policyId);
  if (!p) return common::fail(noPolicy());
  p->selected = nodeId;
  return saveDataLocked(*s);
}

// Collects the DNS settings in effect for each group, keyed by group id. Groups with nothing to
// say have no entry.
std::map<std::int64_t, store::GroupDNS> Store::GroupDNS() const {
  auto s = state_.read();
  std::map<std::int64_t, store::GroupDNS> out;
  for (const auto& g : s->data.groups) {
    store::GroupDNS entry;
    // The group's own settings count as a whole: if they hold only a remote, the resolver stays
    // empty and AutoResolver() is not asked.
    if (!Empty(g.dns)) {
      entry.remote = g.dns->remote;
      entry.resolver = g.dns->resolver;
    } else {
      entry.resolver = g.AutoResolver();
    }
    // Only the hosts delivered with the subscription's nodes are passed on.
    entry.hosts = g.nodeHosts;
    if (entry.Empty()) continue;
    // Lookups take the first match, so a repeated id keeps its first entry.
    out.try_emplace(g.id, std::move(entry));
  }
  return out;
}

// No value and a value whose two fields are blank after trimming mean the same: the group's own
// DNS is removed. Only remote and resolver are taken over; hosts in dns are ignored.
common::Status Store::SetGroupDNS(std::int64_t groupId, const std::optional<store::GroupDNS>& dns) {
  std::optional<store::GroupDNS> own;
  if (dns) {
    store::GroupDNS made;
    made.remote = std::string(common::trimSpace(dns->remote));
    made.resolver = std::string(common::trimSpace(dns->resolver));
    if (!made.remote.empty() || !made.resolver.empty()) own = std::move(made);
  }
  auto s = state_.write();
  store::Group* g = findGroup(s->data, groupId);
  if (!g) return common::fail(noGroup());
  // Removing the settings also turns noSubDns on, while giving some turns it off.
  g->noSubDns = !own.has_value();
  g->dns = std::move(own);
  // The settings no longer come from the import, so its two marks are taken back.
  if (g->clash) {
    g->clash->subDns = false;
    g->clash->subRemote = false;
  }
  return saveDataLocked(*s);
}

// Switching on copies suggestedDns into the group; switching off clears the group's DNS and sets
// noSubDns.
common::Status Store::UseSubscriptionDNS(std::int64_t groupId, bool on) {
  auto s = state_.write();
  store::Group* g = findGroup(s->data, groupId);
  if (!g) return common::fail(noGroup());
  if (!g->clash) g->clash = ClashImport{};
  // With on but nothing suggested, take is false: dns ends up empty and the marks are off, yet
  // noSubDns is false because it follows on and not take.
  const bool take = on && !Empty(g->suggestedDns);
  g->clash->subDns = take;
  g->clash->subRemote = take;
  g->noSubDns = !on;
  g->dns.reset();
  if (take) g->dns = g->suggestedDns;
  return saveDataLocked(*s);
}

}  // namespace corvane::store

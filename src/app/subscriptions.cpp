/*
 * Adds node groups that have an address and fills them from what it serves. Every successful fetch
 * meant for a group ends in applySubscription, which turns the nodes into records, drops
 * duplicates, replaces the group's nodes, updates the group and then imports its Clash extras. A
 * fetch that brings no title waits in pending_ until AddSubscription comes with the same address.
 * All fetches share the token of life_, so stop() ends them together.
 */
#include "app/subscriptions.h"

#include <set>
#include <utility>
#include <vector>

#include "app/imports.h"
#include "app/regions.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/url.h"
#include "content/content.h"
#include "i18n/i18n.h"
#include "store/sorting.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

// An answer fills either message, or needName and suggest; leaving out what is empty keeps the
// unused half from the page.
constexpr auto kSubscriptionAddFields = std::tuple{
    common::field("message", &SubscriptionAdd::message, common::Omit::Empty),
    common::field("needName", &SubscriptionAdd::needName, common::Omit::Empty),
    common::field("suggest", &SubscriptionAdd::suggest, common::Omit::Empty),
};

common::Error badAddress() { return common::Error(T("订阅地址必须以 http:// 或 https:// 开头")); }

// In seconds, the unit in which updatedAt and usageAt are stored here.
std::int64_t unixNow(const App& app) { return common::unixSeconds(app.clock().now()); }

}  // namespace

void writeJson(common::JsonWriter& w, const SubscriptionAdd& v) { common::writeFields(w, v, kSubscriptionAddFields); }

bool subscriptionAddress(std::string_view url) {
  return common::hasPrefix(url, "http://") || common::hasPrefix(url, "https://");
}

std::string shownAddress(std::string_view url) {
  auto u = common::parseUrl(url);
  // An address that can't be taken apart gives an empty text instead of the input, so a token in
  // it doesn't reach the log.
  if (!u || u->scheme.empty()) return {};
  return u->scheme + "://" + u->host;
}

std::vector<store::Profile> nodeRecords(const std::vector<link::Node>& nodes) {
  std::vector<store::Profile> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    store::Profile p;
    p.name = n.name;
    p.outbound = n.outbound;
    p.type = n.type();
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<store::Profile> nodeRecords(std::vector<link::Node>&& nodes) {
  std::vector<store::Profile> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) out.push_back(nodeRecord(std::move(n)));
  nodes.clear();
  return out;
}

store::Profile nodeRecord(link::Node&& node) {
  store::Profile p;
  p.name = std::move(node.name);
  // Read before the outbound is moved away, while the node is still whole.
  p.type = node.type();
  // The node's text is the record's as it is: no second encoding.
  p.outbound = std::move(node.outbound);
  return p;
}

Subscriptions::Subscriptions(App& app) : app_(app), pending_(app.clock()) {
  Registry& ops = app.ops();
  // The two add operations take their arguments in opposite order, url and name here, name and url
  // below. Both are strings, so a swap would compile; the names and the lambda's parameters have
  // to be kept in step.
  ops.add("AddSubscriptionAuto", {"url", "name"},
          [this](const std::string& url, const std::string& name) { return AddSubscriptionAuto(url, name); });
  ops.add("AddSubscription", {"name", "url"},
          [this](const std::string& name, const std::string& url) { return AddSubscription(name, url); });
  ops.add("UpdateSubscription", {"groupId"}, [this](std::int64_t id) { return UpdateSubscription(id); });
  ops.add("UpdateAllSubscriptions", [this] { return UpdateAllSubscriptions(); });
}

Subscriptions::~Subscriptions() { stop(); }

// A stop source can't be reset, so a fetch begun after this gets a token that is already stopped.
void Subscriptions::stop() { life_.request_stop(); }

// ---- Adding -----------------------------------------------------------------------

common::Result<SubscriptionAdd> Subscriptions::AddSubscriptionAuto(const std::string& address,
                                                                   const std::string& name) {
  // AddSubscription trims in the same way, so a result kept under this text is found again when
  // the user's name arrives.
  const std::string url(common::trimSpace(address));
  // A name of nothing but spaces counts as none.
  if (!common::trimSpace(name).empty()) {
    auto added = AddSubscription(name, url);
    if (!added) return common::fail(added.error());
    return SubscriptionAdd{.message = std::move(*added)};
  }
  if (!subscriptionAddress(url)) return common::fail(badAddress());
  app_.log(T("正在读取订阅: ") + shownAddress(url));
  auto fetched = fetchSubscription(url, "");
  if (!fetched) {
    app_.log(fetched.error().message());
    return common::fail(fetched.error());
  }
  const std::string title = sub::AutoName("", &*fetched);
  if (title.empty()) {
    // Nothing is stored until the user names the group.
    pending_.Keep(url, std::move(*fetched));
    return SubscriptionAdd{.needName = true, .suggest = content::Classify(url).name};
  }
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto g = (*st)->AddGroup(store::Group{.name = title, .url = url});
  if (!g.ok()) return common::fail(g.status.error());
  auto current = (*st)->SetCurrentGroup(g.value.id);
  // Sent before the error check: the group is already stored, and the page has to show it even
  // when it could not be made the current one.
  app_.emitState();
  if (!current) return common::fail(current.error());
  auto message = addedSubscription(std::move(*fetched), g.value);
  if (!message) return common::fail(message.error());
  return SubscriptionAdd{.message = std::move(*message)};
}

common::Result<std::string> Subscriptions::AddSubscription(const std::string& name, const std::string& address) {
  const std::string url(common::trimSpace(address));
  if (!subscriptionAddress(url)) return common::fail(badAddress());
  std::string groupName(common::trimSpace(name));
  if (groupName.empty()) groupName = T("新订阅");
  // Found only under the same trimmed address; any other spelling leads to a new fetch below.
  auto kept = pending_.Take(url);
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto g = (*st)->AddGroup(store::Group{.name = groupName, .url = url});
  if (!g.ok()) return common::fail(g.status.error());
  auto current = (*st)->SetCurrentGroup(g.value.id);
  app_.emitState();
  if (!current) return common::fail(current.error());
  // A kept result is applied without asking the server again. Otherwise the new group is fetched
  // like any other, and a failure is returned while the group stays.
  if (kept) return addedSubscription(std::move(*kept), g.value);
  return UpdateSubscription(g.value.id);
}

common::Result<std::string> Subscriptions::addedSubscription(sub::Result fetched, const store::Group& g) {
  app_.log(T("正在更新订阅: ") + g.name);
  return applySubscription(g.id, std::move(fetched));
}

// ---- Refreshing -------------------------------------------------------------------

common::Result<std::string> Subscriptions::UpdateSubscription(std::int64_t groupId) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto g = (*st)->Group(groupId);
  if (!g) return common::fail(T("分组不存在"));
  if (g->url.empty()) return common::fail(T("这个分组不是订阅"));
  app_.log(T("正在更新订阅: ") + g->name);
  auto fetched = fetchSubscription(g->url, g->userAgent);
  if (!fetched) {
    app_.log(fetched.error().message());
    return common::fail(fetched.error());
  }
  return applySubscription(groupId, std::move(*fetched));
}

common::Result<std::string> Subscriptions::UpdateAllSubscriptions() {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  int done = 0;
  int failed = 0;
  for (const auto& g : (*st)->Groups()) {
    if (g.url.empty()) continue;
    // One after the other, each with its own log lines and events. With three groups, one of them
    // without an address and one whose fetch fails, the result is 1 updated and 1 failed.
    if (UpdateSubscription(g.id)) {
      ++done;
    } else {
      ++failed;
    }
  }
  // Both counts are 0 only when no group has an address, since every group with one raises one of
  // them.
  if (done + failed == 0) return common::fail(T("还没有添加订阅"));
  return common::sprintf(T("已更新 %d 个订阅，失败 %d 个"), done, failed);
}

common::Result<sub::Result> Subscriptions::fetchSubscription(std::string_view url, std::string_view userAgent) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const store::Settings settings = (*st)->Settings();
  const std::string agent(userAgent.empty() ? std::string_view(settings.subUserAgent) : userAgent);
  std::string proxy;
  // The local proxy answers only while the core runs; without it the proxy stays empty even if the
  // setting is on.
  if (settings.subUpdateByProxy && app_.isRunning()) proxy = "http://" + proxyAddr(settings);
  return sub::Fetch(life_.get_token(), url, agent, proxy);
}

common::Result<std::string> Subscriptions::applySubscription(std::int64_t groupId, sub::Result fetched) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());

  // Read from the nodes before they become records.
  auto hosts = fetched.NodeHosts();
  const std::vector<store::Profile> all = nodeRecords(std::move(fetched.nodes));
  const std::vector<store::Profile> nodes = store::DedupeList(all);
  const std::size_t dupes = all.size() - nodes.size();

  // Counts go by the duplicate key, while the store keeps ids by type and
  // name: a renamed server counts as kept here and is a new node there.
  std::set<std::string> before;
  // Read before the replacement, after which the old nodes can no longer be listed. Stored nodes
  // with the same key count once.
  for (const auto& p : (*st)->Profiles(groupId)) before.insert(store::DupKey(p));
  const std::size_t oldCount = before.size();

  // A failure returns here, before the group's usage, DNS, hosts or extras are touched.
  if (auto replaced = (*st)->ReplaceGroupProfiles(groupId, nodes, /*keepOrder=*/true); !replaced) {
    return common::fail(replaced.error());
  }

  std::size_t added = 0;
  for (const auto& p : nodes) {
    // With a, b and c before and b, c and d fetched, b and c are erased, d isn't found and counts
    // as added, and a is left over as the one removed.
    if (before.erase(store::DupKey(p)) == 0) ++added;
  }
  const std::size_t removed = before.size();

  std::vector<std::int64_t> ids;
  // Listed from the store again because the records built from the fetch carry no ids.
  for (const auto& p : (*st)->Profiles(groupId)) ids.push_back(p.id);
  if (auto* regions = app_.find<Regions>()) regions->startLocateServers(std::move(ids));

  // Changed in one step inside the store: an edit of the group made while
  // the fetch ran (a new name, the Clash switches) stays.
  const std::int64_t now = unixNow(app_);
  std::string groupName;  // as the group is named now
  [[maybe_unused]] auto updated = (*st)->UpdateGroupWith(groupId, [&](store::Group& g) -> common::Status {
    g.updatedAt = now;
    // A fetch without usage data keeps the earlier figures and their time, while the suggested DNS
    // and the hosts below are replaced or cleared on every refresh.
    if (fetched.usage) {
      g.usage = fetched.usage;
      g.usageAt = now;
    }
    g.suggestedDns = fetched.clash ? fetched.clash->SubDNS : std::nullopt;
    // Moves the hosts out, so this callback may run only once.
    g.nodeHosts = hosts ? std::move(*hosts) : store::HostMap{};
    groupName = g.name;
    return {};
  });

  std::string message = common::sprintf(T("“%s”更新完成：%d 个节点"), groupName, nodes.size());
  // Left out when the group was empty before, since a first fill would report every node as added.
  if (oldCount > 0 && (added > 0 || removed > 0)) message += common::sprintf(T("，新增 %d · 移除 %d"), added, removed);
  if (dupes > 0) message += common::sprintf(T("（去掉了 %d 个重复节点）"), dupes);
  message += app_.skipNote(fetched.skipped);

  if (fetched.clash) {
    // Cached even if the group has no Clash switches, so that clashExtrasOf can serve them later
    // without a fetch.
    setClashExtras(groupId, fetched.clash);
    // Read again so that the import goes by the switches as they are stored now, including a
    // change made during the fetch.
    auto g = (*st)->Group(groupId);
    auto* imports = app_.find<Imports>();
    if (g && g->clash && imports) {
      auto summary = imports->applyClash(*fetched.clash, *g->clash, *g);
      if (!summary) {
        // The nodes are stored by now, so a failed import is only logged and the refresh still
        // counts as done.
        app_.log(summary.error().message());
      } else if (auto text = summary->String(); !text.empty()) {
        message += T("；") + text;
      }
    }
  }

  app_.log(message);
  app_.emitState();
  app_.emitProfiles(groupId);
  return message;
}

// ---- The Clash extras of groups -------------------------------------------------------

void Subscriptions::setClashExtras(std::int64_t groupId, clash::ExtrasPtr extras) {
  extras_.lock()->insert_or_assign(groupId, std::move(extras));
}

common::Result<clash::ExtrasPtr> Subscriptions::clashExtrasOf(bool refetch, const store::Group& g) {
  {
    // The lock ends with this block and is not held during the fetch, which can take long and
    // locks again in setClashExtras.
    auto cache = extras_.lock();
    if (auto it = cache->find(g.id); it != cache->end()) return it->second;
  }
  if (g.url.empty() || !refetch) return clash::ExtrasPtr{};
  auto fetched = fetchSubscription(g.url, g.userAgent);
  if (!fetched) return common::fail(fetched.error());
  // That a subscription carries no extras isn't remembered, so the next call with refetch asks the
  // server again.
  if (fetched->clash) setClashExtras(g.id, fetched->clash);
  return fetched->clash;
}

}  // namespace corvane::app

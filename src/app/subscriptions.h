#pragma once
// Subscriptions: node groups with an address from which their nodes are
// fetched again and again. Adding one names the group from what the server
// says, or keeps the fetched result for a while until the user names it;
// a refresh replaces the group's nodes, keeping the ids, traffic and (for
// unchanged servers) the results of the nodes that stay. What a Clash or
// sing-box subscription brings besides nodes is kept in memory per group
// and imported only under the group's Clash switches (imports.h).
//
// Operations: AddSubscriptionAuto, AddSubscription, UpdateSubscription,
// UpdateAllSubscriptions. The background loop calls UpdateSubscription for
// due groups.

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "clash/extras.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "link/node.h"
#include "store/profiles.h"
#include "sub/fetch.h"
#include "sub/pending.h"

namespace corvane::app {

// The answer to AddSubscriptionAuto.
struct SubscriptionAdd {
  std::string message{};  // the subscription was stored
  bool needName = false;  // no title came: the page asks for a name
  std::string suggest{};  // a name guessed from the address
};
void writeJson(common::JsonWriter& w, const SubscriptionAdd& v);

class Subscriptions final : public Component {
 public:
  explicit Subscriptions(App& app);
  ~Subscriptions() override;
  // Ends running fetches.
  void stop() override;

  // ---- Exported ----------------------------------------------------------------

  // With a name: AddSubscription. Without one: the subscription is fetched
  // and stored under its title, or, when the server gives none, kept for
  // AddSubscription and needName returned.
  [[nodiscard]] common::Result<SubscriptionAdd> AddSubscriptionAuto(const std::string& address,
                                                                    const std::string& name);
  // A new group for the address, filled from the result AddSubscriptionAuto
  // kept for it, else fetched now. A failed fetch leaves the group empty.
  [[nodiscard]] common::Result<std::string> AddSubscription(const std::string& name, const std::string& address);
  // Fetches the group's address again and stores the nodes; a failed fetch
  // keeps the nodes it had.
  [[nodiscard]] common::Result<std::string> UpdateSubscription(std::int64_t groupId);
  // Every subscription in stored order; individual failures only counted.
  [[nodiscard]] common::Result<std::string> UpdateAllSubscriptions();

  // ---- For the other parts -------------------------------------------------------

  // userAgent "" means the setting's.
  [[nodiscard]] common::Result<sub::Result> fetchSubscription(std::string_view url, std::string_view userAgent);
  // Stores a fetch into its group and imports its Clash extras when the
  // group has switches; the message for the user. The fetch is taken so
  // that each node's tree can go once its record holds it.
  [[nodiscard]] common::Result<std::string> applySubscription(std::int64_t groupId, sub::Result fetched);
  [[nodiscard]] common::Result<std::string> addedSubscription(sub::Result fetched, const store::Group& g);
  void setClashExtras(std::int64_t groupId, clash::ExtrasPtr extras);
  // The group's cached extras; when there are none, the group is a
  // subscription and refetch is allowed, fetched from its address (the
  // nodes are not stored). nullptr when it carries none.
  [[nodiscard]] common::Result<clash::ExtrasPtr> clashExtrasOf(bool refetch, const store::Group& g);

 private:
  App& app_;
  sub::Pending pending_;
  // Group id -> the extras of its last fetch; entries are replaced, never
  // removed. A leaf lock, held only for the map access.
  common::Locked<std::map<std::int64_t, clash::ExtrasPtr>> extras_;
  // Cancels the fetches when the program goes.
  std::stop_source life_;
};

// The address has the prefix "http://" or "https://" in these letters.
bool subscriptionAddress(std::string_view url);
// The address as logs show it: scheme and host, never the path or query
// that may carry the subscription's token.
std::string shownAddress(std::string_view url);
// Imported nodes as node records: name, outbound, and its type.
std::vector<store::Profile> nodeRecords(const std::vector<link::Node>& nodes);
// The same from nodes no longer needed: each node's outbound text moves into
// its record, and the list is left empty.
std::vector<store::Profile> nodeRecords(std::vector<link::Node>&& nodes);
// One node no longer needed as its record; its outbound text moves over.
store::Profile nodeRecord(link::Node&& node);

}  // namespace corvane::app

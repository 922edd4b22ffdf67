#pragma once
// The node file document: groups, nodes, policy groups, the selection and the
// shared id counter, with the small operations on its records.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/policy.h"

namespace corvane::store {

// Account figures a subscription reports. All four keys are always written.
struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;  // Unix seconds; 0 when none

  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Which extras of a Clash subscription are carried into the store.
struct ClashImport {
  bool groups = false;
  bool rules = false;
  bool dns = false;
  bool subDns = false;
  bool subRemote = false;  // written only when true

  friend bool operator==(const ClashImport&, const ClashImport&) = default;
};

using HostMap = std::map<std::string, std::vector<std::string>>;

// A subscription group's DNS: its own, or the one the subscription suggests.
struct GroupDNS {
  std::string remote{};
  std::string resolver{};
  HostMap hosts{};

  // No remote, no resolver and no hosts.
  bool Empty() const { return remote.empty() && resolver.empty() && hosts.empty(); }

  friend bool operator==(const GroupDNS&, const GroupDNS&) = default;
};
// True for an absent record too.
inline bool Empty(const std::optional<GroupDNS>& dns) { return !dns || dns->Empty(); }

struct UnlockResult {
  std::string service{};
  std::string status{};  // "yes", "no", "partial" or "failed"
  std::string region{};
  std::string note{};

  friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};

// A node group; a non-empty url makes it a subscription group.
struct Group {
  std::int64_t id = 0;
  std::string name{};
  std::string url{};
  std::string userAgent{};
  std::int64_t updatedAt = 0;
  std::optional<SubscriptionInfo> usage{};
  std::int64_t usageAt = 0;
  bool isDefault = false;  // JSON key "default"
  bool manualOrder = false;
  std::vector<std::int64_t> subOrder{};
  std::string sortBy{};
  std::string sortDir{};
  std::optional<ClashImport> clash{};
  std::optional<GroupDNS> dns{};
  std::optional<GroupDNS> suggestedDns{};
  bool noSubDns = false;
  HostMap nodeHosts{};

  // The resolver the subscription suggests for the group's node names, or
  // empty when the group's own DNS is set or the suggestion is turned off.
  std::string AutoResolver() const;

  friend bool operator==(const Group&, const Group&) = default;
};

// One stored node: a proxy server, or a chain of stored nodes.
struct Profile {
  std::int64_t id = 0;
  std::int64_t groupId = 0;
  std::string name{};
  std::string type{};  // the outbound's type, or "chain"
  // The outbound without its tag, kept as compact text (a store holds tens
  // of thousands); outbound.tree() gives the map to look into or change.
  common::CompactJson outbound{};
  std::int64_t latency = 0;  // ms; 0 untested, -1 failed
  std::string latencyError{};
  std::string latencyKind{};  // "url" or "tcp"
  std::int64_t testedAt = 0;
  std::int64_t speed = 0;  // bytes per second
  std::string speedError{};
  std::int64_t speedAt = 0;
  bool info = false;  // an information entry; computed when handed out, never stored
  std::vector<UnlockResult> unlock{};
  std::int64_t unlockAt = 0;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::vector<std::int64_t> chain{};  // member node ids of a chain
  std::string country{};
  std::string countryIp{};
  std::string countrySource{};  // "exit" or "server"
  std::int64_t countryAt = 0;

  bool IsChain() const { return type == "chain"; }
  // host:port of the outbound's server (IPv6 in brackets), the host alone
  // without a usable port.
  std::string Server() const;
  // The outbound's "server" text alone; "" when it has none.
  std::string ServerHost() const;
  // Takes the other node's latency, speed and availability results.
  void CopyResults(const Profile& other);

  // Outbounds compare by value.
  friend bool operator==(const Profile& a, const Profile& b);
};

// The top level of profiles.json.
struct Data {
  std::int64_t nextId = 0;  // the last id handed out
  std::vector<Group> groups{};
  std::vector<Profile> profiles{};
  std::int64_t selectedId = 0;
  std::int64_t currentGroupId = 0;
  std::vector<Policy> policies{};
  std::int64_t selectedPolicy = 0;

  friend bool operator==(const Data&, const Data&) = default;
};

// Old id -> new id of the things a node-file import brought in.
struct IDMap {
  std::map<std::int64_t, std::int64_t> Policies{};
  std::map<std::int64_t, std::int64_t> Nodes{};
  std::map<std::int64_t, std::int64_t> Groups{};

  // The new id, 0 when the old one has no entry. 0 means "none" in every id
  // field, so it stays 0 even when an imported record itself had id 0.
  static std::int64_t lookup(const std::map<std::int64_t, std::int64_t>& m, std::int64_t id) {
    if (id == 0) return 0;
    auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
  }
};

void writeJson(common::JsonWriter& w, const SubscriptionInfo& v);
void writeJson(common::JsonWriter& w, const ClashImport& v);
void writeJson(common::JsonWriter& w, const GroupDNS& v);
void writeJson(common::JsonWriter& w, const UnlockResult& v);
void writeJson(common::JsonWriter& w, const Group& v);
// With "info" when it is true: the form handed to the front end.
void writeJson(common::JsonWriter& w, const Profile& v);
// The node's keys alone, for a record that embeds the node in its own object.
void writeProfileKeys(common::JsonWriter& w, const Profile& v);
// The stored form: nodes never carry "info".
void writeJson(common::JsonWriter& w, const Data& v);
// The same, calling afterNode (when set) after each node, where the caller
// may hand the text written so far on.
void writeData(common::JsonWriter& w, const Data& v, const std::function<void()>& afterNode);

[[nodiscard]] common::Status readValue(const common::json& v, SubscriptionInfo& out);
[[nodiscard]] common::Status readValue(const common::json& v, ClashImport& out);
[[nodiscard]] common::Status readValue(const common::json& v, GroupDNS& out);
[[nodiscard]] common::Status readValue(const common::json& v, UnlockResult& out);
[[nodiscard]] common::Status readValue(const common::json& v, Group& out);
[[nodiscard]] common::Status readValue(const common::json& v, Profile& out);
// Nodes read from a document carry "info" false whatever the file says.
[[nodiscard]] common::Status readValue(const common::json& v, Data& out);
// The same from a parsed file thrown away afterwards: outbounds and texts
// are moved out of it, not copied.
[[nodiscard]] common::Status readValue(common::json&& v, Group& out);
[[nodiscard]] common::Status readValue(common::json&& v, Profile& out);
[[nodiscard]] common::Status readValue(common::json&& v, Data& out);

// Reads a node file's node list entry by entry while the file is parsed
// (common::parseJson with this receiver), so that the tree of the whole list
// never exists at once; finish() then reads the rest of the parsed document.
// Together they give what parseJson then readValue(json&&, Data&) give: the
// same records and the same first error.
class DataReader : public common::JsonArrayReceiver {
 public:
  bool takes(std::string_view key) const override;
  void begin(std::string_view key) override;
  void element(common::json&& v) override;

  // The parsed document (without the lists taken) into out.
  [[nodiscard]] common::Status finish(common::json&& doc, Data& out);

 private:
  struct List {
    std::vector<Profile> nodes;
    std::size_t read = 0;                // entries seen
    std::optional<common::Error> error;  // of the first entry that failed
  };
  // By the key the list came under: the document may spell "profiles" in
  // other cases too, and which one counts is known only at the end.
  std::map<std::string, List, std::less<>> lists_;
  List* current_ = nullptr;
  // An exception out of reading an entry, which ends the whole read.
  std::optional<common::Error> thrown_;
};

// ---- Information entries ---------------------------------------------------

// Substrings (compared with the lower-cased name) that mark a pseudo-node
// showing remaining traffic, expiry or web addresses.
// Rows "剩余：", "到期：", "网址：" end in the full-width colon U+FF1A.
inline constexpr std::array<std::string_view, 27> infoKeywords = {
    "剩余流量", "剩余：",       "剩余:",    "已用流量", "总流量",    "套餐到期", "到期时间",   "过期时间", "到期：",
    "到期:",    "距离下次重置", "下次重置", "重置剩余", "官网",      "官方网站", "最新网址",   "网址：",   "网址:",
    "发布页",   "客服",         "订阅地址", "traffic:", "remaining", "expire",   "expiration", "reset in", "website",
};

bool IsInfoName(std::string_view name);
// Not a chain, and named like an information entry.
bool IsInfo(const Profile& p);
std::vector<Profile> WithoutInfo(const std::vector<Profile>& nodes);

}  // namespace corvane::store

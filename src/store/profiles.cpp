#include "store/profiles.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "common/ip.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace corvane::store {

using common::field;
using common::isEmptyValue;
using common::Omit;
using common::readFields;
using common::writeFields;

namespace {

constexpr auto kSubscriptionInfoFields = std::tuple{
    field("upload", &SubscriptionInfo::upload),
    field("download", &SubscriptionInfo::download),
    field("total", &SubscriptionInfo::total),
    field("expire", &SubscriptionInfo::expire),
};

constexpr auto kClashImportFields = std::tuple{
    field("groups", &ClashImport::groups),
    field("rules", &ClashImport::rules),
    field("dns", &ClashImport::dns),
    field("subDns", &ClashImport::subDns),
    field("subRemote", &ClashImport::subRemote, Omit::Empty),
};

constexpr auto kGroupDNSFields = std::tuple{
    field("remote", &GroupDNS::remote, Omit::Empty),
    field("resolver", &GroupDNS::resolver, Omit::Empty),
    field("hosts", &GroupDNS::hosts, Omit::Empty),
};

constexpr auto kUnlockResultFields = std::tuple{
    field("service", &UnlockResult::service),
    field("status", &UnlockResult::status),
    field("region", &UnlockResult::region, Omit::Empty),
    field("note", &UnlockResult::note, Omit::Empty),
};

constexpr auto kGroupFields = std::tuple{
    field("id", &Group::id),
    field("name", &Group::name),
    field("url", &Group::url),
    field("userAgent", &Group::userAgent, Omit::Empty),
    field("updatedAt", &Group::updatedAt, Omit::Empty),
    field("usage", &Group::usage, Omit::Empty),
    field("usageAt", &Group::usageAt, Omit::Empty),
    field("default", &Group::isDefault, Omit::Empty),
    field("manualOrder", &Group::manualOrder, Omit::Empty),
    field("subOrder", &Group::subOrder, Omit::Empty),
    field("sortBy", &Group::sortBy, Omit::Empty),
    field("sortDir", &Group::sortDir, Omit::Empty),
    field("clash", &Group::clash, Omit::Empty),
    field("dns", &Group::dns, Omit::Empty),
    field("suggestedDns", &Group::suggestedDns, Omit::Empty),
    field("noSubDns", &Group::noSubDns, Omit::Empty),
    field("nodeHosts", &Group::nodeHosts, Omit::Empty),
};

constexpr std::string_view kInfoKey = "info";

constexpr auto kProfileFields = std::tuple{
    field("id", &Profile::id),
    field("groupId", &Profile::groupId),
    field("name", &Profile::name),
    field("type", &Profile::type),
    field("outbound", &Profile::outbound),
    field("latency", &Profile::latency),
    field("latencyError", &Profile::latencyError, Omit::Empty),
    field("latencyKind", &Profile::latencyKind, Omit::Empty),
    field("testedAt", &Profile::testedAt, Omit::Empty),
    field("speed", &Profile::speed, Omit::Empty),
    field("speedError", &Profile::speedError, Omit::Empty),
    field("speedAt", &Profile::speedAt, Omit::Empty),
    field(kInfoKey, &Profile::info, Omit::Empty),
    field("unlock", &Profile::unlock, Omit::Empty),
    field("unlockAt", &Profile::unlockAt, Omit::Empty),
    field("upload", &Profile::upload),
    field("download", &Profile::download),
    field("chain", &Profile::chain, Omit::Empty),
    field("country", &Profile::country, Omit::Empty),
    field("countryIp", &Profile::countryIp, Omit::Empty),
    field("countrySource", &Profile::countrySource, Omit::Empty),
    field("countryAt", &Profile::countryAt, Omit::Empty),
};

// The document's fields before and after the node list, which DataReader
// reads on its own.
constexpr auto kDataHeadFields = std::tuple{
    field("nextId", &Data::nextId),
    field("groups", &Data::groups),
};
constexpr std::string_view kProfilesKey = "profiles";
constexpr auto kDataTailFields = std::tuple{
    field("selectedId", &Data::selectedId),
    field("currentGroupId", &Data::currentGroupId),
    field("policies", &Data::policies, Omit::Empty),
    field("selectedPolicy", &Data::selectedPolicy, Omit::Empty),
};
constexpr auto kDataFields =
    std::tuple_cat(kDataHeadFields, std::tuple{field(kProfilesKey, &Data::profiles)}, kDataTailFields);

// 2^63: doubles in [-2^63, 2^63) convert to int64 without overflow.
constexpr double kTwo63 = 9223372036854775808.0;

// server_port as decimal text: integers as they are, floats (as numbers read
// back from the file are) truncated toward zero. Empty for anything else.
std::string portText(const common::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= -kTwo63 && d < kTwo63)) return {};  // NaN fails both tests
    return std::to_string(static_cast<std::int64_t>(std::trunc(d)));
  }
  return {};
}

}  // namespace

// ---- Records ---------------------------------------------------------------

std::string Group::AutoResolver() const {
  // A group DNS with only hosts still counts as the group's own.
  if (dns && !dns->Empty()) return {};
  if (noSubDns || !suggestedDns) return {};
  return suggestedDns->resolver.empty() ? suggestedDns->remote : suggestedDns->resolver;
}

std::string Profile::ServerHost() const {
  auto server = outbound.member("server");
  if (!server || !server->is_string()) return {};
  return std::move(server->get_ref<std::string&>());
}

std::string Profile::Server() const {
  if (!outbound) return {};
  std::string host = ServerHost();
  std::string port;
  if (auto v = outbound.member("server_port")) port = portText(*v);
  if (port.empty()) return host;
  return common::joinHostPort(host, port);
}

void Profile::CopyResults(const Profile& other) {
  latency = other.latency;
  latencyError = other.latencyError;
  latencyKind = other.latencyKind;
  testedAt = other.testedAt;
  speed = other.speed;
  speedError = other.speedError;
  speedAt = other.speedAt;
  unlock = other.unlock;
  unlockAt = other.unlockAt;
}

bool operator==(const Profile& a, const Profile& b) {
  auto rest = [](const Profile& p) {
    return std::tie(p.id, p.groupId, p.name, p.type, p.latency, p.latencyError, p.latencyKind, p.testedAt, p.speed,
                    p.speedError, p.speedAt, p.info, p.unlock, p.unlockAt, p.upload, p.download, p.chain, p.country,
                    p.countryIp, p.countrySource, p.countryAt);
  };
  return rest(a) == rest(b) && a.outbound == b.outbound;
}

// ---- JSON ------------------------------------------------------------------

void writeJson(common::JsonWriter& w, const SubscriptionInfo& v) { writeFields(w, v, kSubscriptionInfoFields); }
void writeJson(common::JsonWriter& w, const ClashImport& v) { writeFields(w, v, kClashImportFields); }
void writeJson(common::JsonWriter& w, const GroupDNS& v) { writeFields(w, v, kGroupDNSFields); }
void writeJson(common::JsonWriter& w, const UnlockResult& v) { writeFields(w, v, kUnlockResultFields); }
void writeJson(common::JsonWriter& w, const Group& v) { writeFields(w, v, kGroupFields); }
void writeJson(common::JsonWriter& w, const Profile& v) { writeFields(w, v, kProfileFields); }

void writeProfileKeys(common::JsonWriter& w, const Profile& v) { common::writeFieldKeys(w, v, kProfileFields); }

void writeJson(common::JsonWriter& w, const Data& v) { writeData(w, v, {}); }

void writeData(common::JsonWriter& w, const Data& v, const std::function<void()>& afterNode) {
  // The table's order and omissions; only the nodes are written in their
  // stored form, without "info".
  auto stored = [](std::string_view key) { return key != kInfoKey; };
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& value = v.*(f.member);
              if (f.omit == Omit::Empty && isEmptyValue(value)) return;
              w.key(f.key);
              if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::vector<Profile>>) {
                w.beginArray();
                for (const auto& p : value) {
                  writeFields(w, p, kProfileFields, stored);
                  if (afterNode) afterNode();
                }
                w.endArray();
              } else {
                writeJson(w, value);
              }
            }(),
            ...);
      },
      kDataFields);
  w.endObject();
}

common::Status readValue(const common::json& v, SubscriptionInfo& out) {
  return readFields(v, out, kSubscriptionInfoFields, "SubscriptionInfo");
}
common::Status readValue(const common::json& v, ClashImport& out) {
  return readFields(v, out, kClashImportFields, "ClashImport");
}
common::Status readValue(const common::json& v, GroupDNS& out) {
  return readFields(v, out, kGroupDNSFields, "GroupDNS");
}
common::Status readValue(const common::json& v, UnlockResult& out) {
  return readFields(v, out, kUnlockResultFields, "UnlockResult");
}
common::Status readValue(const common::json& v, Group& out) { return readFields(v, out, kGroupFields, "Group"); }
common::Status readValue(const common::json& v, Profile& out) { return readFields(v, out, kProfileFields, "Profile"); }

common::Status readValue(const common::json& v, Data& out) {
  if (auto s = readFields(v, out, kDataFields, "Data"); !s) return s;
  for (auto& p : out.profiles) p.info = false;
  return {};
}

common::Status readValue(common::json&& v, Group& out) { return readFields(std::move(v), out, kGroupFields, "Group"); }
common::Status readValue(common::json&& v, Profile& out) {
  return readFields(std::move(v), out, kProfileFields, "Profile");
}

common::Status readValue(common::json&& v, Data& out) {
  if (auto s = readFields(std::move(v), out, kDataFields, "Data"); !s) return s;
  for (auto& p : out.profiles) p.info = false;
  return {};
}

// ---- Reading the node file as it is parsed ---------------------------------

bool DataReader::takes(std::string_view key) const { return common::equalFoldAscii(key, kProfilesKey); }

void DataReader::begin(std::string_view key) {
  auto it = lists_.find(key);
  if (it == lists_.end()) it = lists_.emplace(std::string(key), List{}).first;
  it->second = List{};
  current_ = &it->second;
}

void DataReader::element(common::json&& v) {
  List& list = *current_;
  const std::size_t index = list.read++;
  // A list read stops at its first bad entry; later ones need no reading.
  if (list.error || thrown_) return;
  try {
    Profile p;
    if (auto s = readValue(std::move(v), p); !s) {
      list.error = common::atJsonPath(s.error(), "[" + std::to_string(index) + "]");
      return;
    }
    list.nodes.push_back(std::move(p));
  } catch (const std::exception& e) {
    thrown_ = common::Error(std::string("json: ") + e.what());
  }
}

common::Status DataReader::finish(common::json&& doc, Data& out) {
  if (thrown_) return common::fail(std::move(*thrown_));
  // No list is taken outside a top-level object.
  if (!doc.is_object()) return readValue(std::move(doc), out);
  // The fields in table order, each read whatever the others did, the first
  // error reported (as readFields does).
  common::Status status = readFields(std::move(doc), out, kDataHeadFields, "Data");
  auto& members = doc.get_ref<common::json::object_t&>();
  // The member the list field reads (see common::findKey).
  auto member = members.find(kProfilesKey);
  if (member == members.end()) {
    member = std::find_if(members.begin(), members.end(),
                          [](const auto& m) { return common::equalFoldAscii(m.first, kProfilesKey); });
  }
  if (member != members.end()) {
    common::Status nodes;
    auto list = lists_.find(member->first);
    // A taken list stays in the tree as an empty array; anything else there
    // came later under the same key and replaced it.
    if (list != lists_.end() && member->second.is_array()) {
      if (list->second.error) {
        nodes = common::fail(std::move(*list->second.error));
      } else {
        // The list grew one entry at a time: give its spare room back.
        list->second.nodes.shrink_to_fit();
        out.profiles = std::move(list->second.nodes);
      }
    } else {
      nodes = common::readValue(std::move(member->second), out.profiles);
    }
    if (!nodes && status) status = common::fail(common::atJsonPath(nodes.error(), kProfilesKey));
  }
  lists_.clear();
  current_ = nullptr;
  if (auto tail = readFields(std::move(doc), out, kDataTailFields, "Data"); !tail && status) status = std::move(tail);
  if (!status) return status;
  for (auto& p : out.profiles) p.info = false;
  return {};
}

// ---- Information entries ---------------------------------------------------

bool IsInfoName(std::string_view name) {
  std::string lower = common::toLower(name);
  for (auto k : infoKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

bool IsInfo(const Profile& p) { return !p.IsChain() && IsInfoName(p.name); }

std::vector<Profile> WithoutInfo(const std::vector<Profile>& nodes) {
  std::vector<Profile> out;
  out.reserve(nodes.size());
  for (const auto& p : nodes) {
    if (!IsInfo(p)) out.push_back(p);
  }
  return out;
}

}  // namespace corvane::store

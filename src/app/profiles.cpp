/*
 * Turns stored nodes into the views the page gets and writes them as JSON. The constructor
 * registers the two read operations. Each waits for the store, fetches its nodes and passes them
 * through view(), which looks up the hops of a chain. The writers then put the node's own keys and
 * its hops into one object.
 */
#include "app/profiles.h"

#include <tuple>
#include <utility>

#include "common/json_fields.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

namespace {

using common::field;
using common::Omit;
using i18n::T;

// The order here is the order of the keys in the output. Fields marked Omit::Empty are left out
// when empty, so "missing" appears just for a hop whose node is gone.
constexpr auto kChainHopFields = std::tuple{
    field("id", &ChainHop::id),
    field("name", &ChainHop::name),
    field("type", &ChainHop::type),
    field("groupId", &ChainHop::groupId),
    field("country", &ChainHop::country, Omit::Empty),
    field("countrySource", &ChainHop::countrySource, Omit::Empty),
    field("missing", &ChainHop::missing, Omit::Empty),
};

}  // namespace

void writeJson(common::JsonWriter& w, const ChainHop& h) { common::writeFields(w, h, kChainHopFields); }

void writeJson(common::JsonWriter& w, const ProfileView& v) {
  w.beginObject();
  store::writeProfileKeys(w, v.profile);
  // A node without hops gets no "members" key at all, rather than an empty array.
  if (!v.members.empty()) {
    w.key("members");
    w.beginArray();
    for (const auto& h : v.members) writeJson(w, h);
    w.endArray();
  }
  w.endObject();
}

void writeJson(common::JsonWriter& w, const std::vector<ProfileView>& list) {
  w.beginArray();
  for (const auto& v : list) writeJson(w, v);
  w.endArray();
}

ProfileView view(const store::Store& st, store::Profile p) {
  ProfileView v;
  if (p.IsChain()) {
    const auto found = st.Members(p);
    v.members.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& m = found[i];
      // Members() marks a hop without a node by id 0.
      if (m.id == 0) {
        // The chain's own list still names the hop.
        v.members.push_back({.id = i < p.chain.size() ? p.chain[i] : 0, .missing = true});
      } else {
        v.members.push_back({m.id, m.name, m.type, m.groupId, m.country, m.countrySource, false});
      }
    }
  }
  // Moved last, because the loop above still reads p.chain.
  v.profile = std::move(p);
  return v;
}

Profiles::Profiles(App& app) : app_(app) {
  Registry& ops = app.ops();
  ops.add("GetProfiles", {"groupId"}, [this](std::int64_t groupId) { return GetProfiles(groupId); });
  ops.add("GetProfile", {"id"}, [this](std::int64_t id) { return GetProfile(id); });
}

common::Result<std::vector<ProfileView>> Profiles::GetProfiles(std::int64_t groupId) const {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  std::vector<ProfileView> out;
  for (auto& p : (*st)->Profiles(groupId)) out.push_back(view(**st, std::move(p)));
  return out;
}

common::Result<ProfileView> Profiles::GetProfile(std::int64_t id) const {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto p = (*st)->Profile(id);
  if (!p) return common::fail(T("节点不存在"));
  return view(**st, std::move(*p));
}

}  // namespace corvane::app

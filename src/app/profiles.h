#pragma once
// The node lists as the page sees them: every stored node turned into its
// view, chains with the nodes of their hops.

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/error.h"
#include "common/json.h"
#include "store/profiles.h"

namespace corvane::store {
class Store;
}

namespace corvane::app {

// One hop of a chain; a hop whose node no longer exists has only its id.
struct ChainHop {
  std::int64_t id = 0;
  std::string name{};
  std::string type{};
  std::int64_t groupId = 0;
  std::string country{};
  std::string countrySource{};
  bool missing = false;
};
void writeJson(common::JsonWriter& w, const ChainHop& h);

// A stored node with, for a chain, its hops first to last. Written as the
// node's own keys plus "members".
struct ProfileView {
  store::Profile profile{};
  std::vector<ChainHop> members{};
};
void writeJson(common::JsonWriter& w, const ProfileView& v);
void writeJson(common::JsonWriter& w, const std::vector<ProfileView>& list);

ProfileView view(const store::Store& st, store::Profile p);

class Profiles final : public Component {
 public:
  explicit Profiles(App& app);

  // The group's nodes in stored order; 0 for all groups.
  [[nodiscard]] common::Result<std::vector<ProfileView>> GetProfiles(std::int64_t groupId) const;
  // "节点不存在" when the store has no such node.
  [[nodiscard]] common::Result<ProfileView> GetProfile(std::int64_t id) const;

 private:
  App& app_;
};

}  // namespace corvane::app

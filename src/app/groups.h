#pragma once
// The node library as the page edits it: groups (add, edit, make current,
// delete) and nodes (save, delete, sort, reorder, de-duplicate, export as
// share links, clear results). Each operation checks its input, calls one
// store operation and tells the page what changed with "state" and
// "profiles"; the store does the real work and saves.
//
// Operations: SetCurrentGroup, AddGroup, EditGroup, DeleteGroup,
// SaveProfile, DeleteProfiles, DeleteUnavailable, FindDuplicates,
// DeleteDuplicates, SortGroup, ReorderProfiles, ExportLinks, ClearResults.
// The node lists themselves come from Profiles (profiles.h).

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "store/profiles.h"
#include "store/sorting.h"

namespace corvane::app {

class Groups final : public Component {
 public:
  explicit Groups(App& app);
  ~Groups() override;
  // Ends the follow-up tasks (a restart calls the connection).
  void stop() override;

  [[nodiscard]] common::Status SetCurrentGroup(std::int64_t id);
  // A manual group with the trimmed name, made the current group.
  [[nodiscard]] common::Result<store::Group> AddGroup(const std::string& name);
  // Only the name, address and user agent change; an address must be http
  // or https.
  [[nodiscard]] common::Status EditGroup(const store::Group& g);
  [[nodiscard]] common::Status DeleteGroup(std::int64_t id);
  // Never a chain: the record becomes a node of its outbound's type. An
  // existing node keeps its results; its country only while its outbound is
  // unchanged.
  [[nodiscard]] common::Result<store::Profile> SaveProfile(store::Profile p);
  [[nodiscard]] common::Status DeleteProfiles(const std::vector<std::int64_t>& ids);
  // Deletes the group's nodes whose last test failed; how many.
  [[nodiscard]] common::Result<int> DeleteUnavailable(std::int64_t groupId);
  [[nodiscard]] common::Result<std::vector<store::DupSet>> FindDuplicates() const;
  [[nodiscard]] common::Result<int> DeleteDuplicates();
  [[nodiscard]] common::Status SortGroup(std::int64_t groupId, const std::string& by, const std::string& dir);
  [[nodiscard]] common::Status ReorderProfiles(std::int64_t groupId, const std::vector<std::int64_t>& ids);
  // The share links of the nodes, one a line; chains are left out.
  [[nodiscard]] common::Result<std::string> ExportLinks(const std::vector<std::int64_t>& ids) const;
  // How many nodes changed.
  [[nodiscard]] common::Result<int> ClearResults(const std::vector<std::int64_t>& ids, bool latency, bool speed);

 private:
  // The node the running core uses, 0 when no core runs.
  std::int64_t runningNode() const;
  // "profiles" once for each group that holds one of the nodes.
  void emitGroupsOf(const std::vector<std::int64_t>& groupIds);

  App& app_;
  // Last: the follow-up tasks go first, while everything they use exists.
  Tasks tasks_;
};

}  // namespace corvane::app

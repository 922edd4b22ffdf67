#pragma once
// The store: the one object through which the program reads and changes its
// persistent data, the settings (settings.json) and the node file
// (profiles.json, plain or sealed), all under one reader-writer lock.
//
// Lock discipline: every public operation takes the lock once (read or
// write) and releases it before returning; no public operation calls
// another. Helpers named ...Locked take the guarded State and never lock.
// Writers hold the write lock until their file write has ended. Getters hand
// out copies; a node's outbound map is shared read-only with the store
// (common::SharedJson), so listing many nodes copies no outbound.
//
// The operations are defined by topic: store.cpp (opening, files,
// settings), sorting.cpp (sorting and duplicates), groups.cpp and nodes.cpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/dataprotect.h"
#include "store/guarded.h"
#include "store/profiles.h"
#include "store/settings.h"
#include "store/sorting.h"
#include "vault/envelope.h"

namespace corvane::store {

inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kProfilesFile[] = "profiles.json";

// Protection modes of the node file.
inline constexpr std::string_view kEncryptionNone = "";
inline constexpr std::string_view kEncryptionWindows = "windows";
inline constexpr std::string_view kEncryptionPassword = "password";

// A value together with the outcome of the file write that followed the
// change: the value is meaningful also when the write failed.
template <class T>
struct Saved {
  T value{};
  common::Status status{};

  bool ok() const { return status.has_value(); }
};

class Store {
 public:
  // Opens the data folder (created when missing). Reads the node file first
  // (a bad node file fails before the settings are read), then the settings
  // over the defaults; adds the default group when there is none. Writes no
  // file. protection seals and opens a Windows-sealed node file; it must
  // outlive the store.
  [[nodiscard]] static common::Result<std::shared_ptr<Store>> Open(
      const std::filesystem::path& dir,
      const platform::DataProtection& protection = platform::userDataProtection());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data folder; both files lie directly in it.
  const std::filesystem::path& Dir() const { return dir_; }

  // ---- Settings and the node file ----------------------------------------

  store::Settings Settings() const;
  // Normalises the record (outside the lock), then stores it and writes
  // settings.json. The settings in memory are replaced even when the write
  // fails.
  [[nodiscard]] common::Status SaveSettings(store::Settings s);
  // Writes the node file from memory (results, countries and traffic reach
  // the disk this way).
  [[nodiscard]] common::Status Flush();
  // "", "windows" or "password".
  std::string Encryption() const;
  // A password-sealed node file not yet unlocked.
  bool Locked() const;

  // ---- Sorting and duplicates ---------------------------------------------

  void SetRegionFunc(RegionFunc fn);
  // Sorts one group's nodes by "name", "type", "server", "region",
  // "latency" or "speed" in "asc" or "desc" (no key or direction: the
  // subscription order), remembers the choice on the group and saves.
  [[nodiscard]] common::Status SortGroup(std::int64_t groupId, std::string_view by, std::string_view dir);
  // "default": the subscription order; "latency": by latency ascending;
  // anything else does nothing.
  [[nodiscard]] common::Status SortAfterTest(std::int64_t groupId, std::string_view choice);
  // preferred 0 means the selected node.
  std::vector<DupSet> FindDuplicates(std::int64_t preferred) const;
  // Removes the dropped nodes of every set, points chains, policy groups
  // and the selection at the kept ones; saves only when something went.
  // The value is the number of nodes removed.
  [[nodiscard]] Saved<int> DeleteDuplicates(std::int64_t preferred);

  // ---- Groups -------------------------------------------------------------

  std::vector<store::Group> Groups() const;
  std::optional<store::Group> Group(std::int64_t id) const;
  // Stores a copy with a new id (not default); drops empty default groups.
  [[nodiscard]] Saved<store::Group> AddGroup(const store::Group& g);
  // Replaces the stored group with g's id whole; "分组不存在" when none.
  [[nodiscard]] common::Status UpdateGroup(const store::Group& g);
  // Removes the group and its nodes; a default group takes the place of
  // the last one.
  [[nodiscard]] common::Status DeleteGroup(std::int64_t id);
  [[nodiscard]] common::Status ReorderGroups(const std::vector<std::int64_t>& ids);
  std::int64_t CurrentGroupID() const;
  [[nodiscard]] common::Status SetCurrentGroup(std::int64_t id);

  // ---- Nodes --------------------------------------------------------------

  // The group's nodes in stored order (all nodes for 0), with info marked.
  std::vector<store::Profile> Profiles(std::int64_t groupId) const;
  std::optional<store::Profile> Profile(std::int64_t id) const;
  // In the list's order; unknown ids skipped, repeated ids repeated.
  std::vector<store::Profile> ProfilesByIDs(const std::vector<std::int64_t>& ids) const;
  // Id 0 adds the node at the end; another id replaces that node in place.
  [[nodiscard]] Saved<store::Profile> SaveProfile(const store::Profile& p);
  // Adds copies with new ids to the group, at the end of the node list.
  [[nodiscard]] Saved<std::vector<store::Profile>> AddProfiles(std::int64_t groupId,
                                                               const std::vector<store::Profile>& nodes);
  // The refresh of a subscription group: nodes matched by type and name
  // keep their ids and traffic (and their results and country when the
  // outbound is unchanged); the rest are new or dropped.
  [[nodiscard]] common::Status ReplaceGroupProfiles(std::int64_t groupId, const std::vector<store::Profile>& nodes,
                                                    bool keepOrder);
  [[nodiscard]] common::Status ReorderProfiles(std::int64_t groupId, const std::vector<std::int64_t>& ids);
  // Chains outside the list that have a member in it, as stored.
  std::vector<store::Profile> ChainsUsing(const std::vector<std::int64_t>& ids) const;
  // One record per chain entry; a member that no longer exists is an empty
  // record (id 0).
  std::vector<store::Profile> Members(const store::Profile& chain) const;
  [[nodiscard]] common::Status DeleteProfiles(const std::vector<std::int64_t>& ids);

 private:
  // Everything the lock guards.
  struct State {
    Data data;
    store::Settings settings;
    std::string encryption;  // "", "windows" or "password"
    bool locked = false;     // password-sealed and not yet unlocked
    std::optional<vault::Envelope> sealed;  // kept while locked
    std::optional<vault::PasswordKey> key;  // seals every write in "password" mode
    RegionFunc regionOf;
  };

  Store(std::filesystem::path dir, const platform::DataProtection& protection);

  std::filesystem::path settingsPath() const { return dir_ / kSettingsFile; }
  std::filesystem::path profilesPath() const { return dir_ / kProfilesFile; }

  // Opening.
  [[nodiscard]] common::Status loadProfiles(State& s) const;
  [[nodiscard]] common::Status loadSettings(State& s) const;

  // The node file's bytes in the current mode (plain, or sealed).
  [[nodiscard]] common::Result<std::string> encodeDataLocked(const State& s) const;
  // Writes the node file; writes nothing and succeeds while locked.
  [[nodiscard]] common::Status saveDataLocked(const State& s) const;

  // The node as getters hand it out: info marks an information entry.
  static store::Profile handOut(const store::Profile& p);

  // Orders one group's nodes (the store's region function is called once
  // per node).
  static void sortLocked(const State& s, const store::Group* group, std::vector<store::Profile>& nodes,
                         std::string_view by, std::string_view dir);

  struct DupIndex {
    std::size_t keep = 0;           // index into data.profiles
    std::vector<std::size_t> drop;  // indexes into data.profiles
    bool running = false;
  };
  static std::vector<DupIndex> findDuplicatesLocked(const State& s, std::int64_t preferred);

  const std::filesystem::path dir_;
  const platform::DataProtection* protection_;
  Guarded<State> state_;
};

// Reads a node-file document (plain JSON). A document that calls itself
// sealed ("encrypted": true) but is not a readable envelope is "文件已损坏".
[[nodiscard]] common::Status decodeData(std::string_view bytes, Data& out);

}  // namespace corvane::store

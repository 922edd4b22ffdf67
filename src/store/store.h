#pragma once
// The store: the one object through which the program reads and changes its
// persistent data, the settings (settings.json) and the node file
// (profiles.json, plain or sealed), all under one reader-writer lock.
//
// Lock discipline: every public operation takes the lock once (read or
// write) and releases it before returning; no public operation calls
// another. Helpers named ...Locked take the guarded State and never lock.
// Writers hold the write lock until their file write has ended. Getters hand
// out copies; a node's outbound map is compact text shared read-only with
// the store (common::CompactJson), so listing many nodes copies no outbound.
//
// The operations are defined by topic: store.cpp (opening, files,
// settings), sorting.cpp (sorting and duplicates), groups.cpp, nodes.cpp,
// results.cpp (test results, traffic, selection), policies.cpp (policy
// groups and group DNS), protection.cpp (sealing and unlocking) and
// transfer.cpp (export and import).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/guarded.h"
#include "platform/dataprotect.h"
#include "store/profiles.h"
#include "store/settings.h"
#include "store/sorting.h"
#include "vault/envelope.h"

namespace corvane::store {

inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kProfilesFile[] = "profiles.json";
// The open store holds an OS lock on this file of its folder: one store per
// folder, across processes.
inline constexpr char kLockFile[] = "store.lock";
// Larger data files are refused rather than read into memory.
inline constexpr std::size_t kMaxDataFile = std::size_t{256} << 20;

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
  // Opens the data folder (created when missing) and locks it: while this
  // store lives, opening the folder again, in this process or another,
  // fails with kLockedCode and names the folder. Reads the node file first
  // (a bad node file fails before the settings are read), then the settings
  // over the defaults; adds the default group when there is none. Writes no
  // file. protection seals and opens a Windows-sealed node file; it must
  // outlive the store.
  [[nodiscard]] static common::Result<std::shared_ptr<Store>> Open(
      const std::filesystem::path& dir, const platform::DataProtection& protection = platform::userDataProtection());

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
  // Reads, changes and saves the settings under the write lock in one call,
  // so that a change made by another caller in between is not lost. fn gets
  // a copy of the current settings and must not call the store; when it
  // fails nothing changes and its error is returned. Otherwise the changed
  // record is normalised, replaces the settings (also when the write fails)
  // and is written.
  [[nodiscard]] common::Status UpdateSettings(const std::function<common::Status(store::Settings&)>& fn);
  // Writes the node file from memory (results, countries and traffic reach
  // the disk this way).
  [[nodiscard]] common::Status Flush();
  // "", "windows" or "password".
  std::string Encryption() const;
  // A password-sealed node file not yet unlocked.
  bool Locked() const;

  // ---- Protection, export and import --------------------------------------

  // Opens a password-sealed node file: "密码错误" for a wrong password (the
  // store stays locked). Writes nothing; the next write seals with the same
  // salt and iterations. Succeeds at once when the store is not locked.
  [[nodiscard]] common::Status Unlock(std::string_view password);
  // Changes the node file's protection to "", "windows" or "password" and
  // writes it at once (the mode already in force is written again, under a
  // new salt for a password). A failed write puts the old mode and key back.
  [[nodiscard]] common::Status SetEncryption(std::string_view mode, std::string_view password);
  // The document as compact JSON, the node part of a backup.
  [[nodiscard]] common::Result<std::string> ExportData() const;
  // Brings a document in: replace makes it the store's document; otherwise
  // it is merged (subscription groups matched by address, everything else
  // added with new ids). The maps tell the new id of every imported id;
  // they are meaningful also when the final write failed.
  [[nodiscard]] Saved<IDMap> ImportData(std::string_view bytes, bool replace);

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
  // Reads, changes and saves one group under the write lock in one call, so
  // that a change another caller makes in between is not lost. fn gets a
  // copy of the stored group and must not call the store; when it fails
  // nothing changes and its error is returned. The id stays.
  // "分组不存在" when none.
  [[nodiscard]] common::Status UpdateGroupWith(std::int64_t id, const std::function<common::Status(store::Group&)>& fn);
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
  // Adds the nodes with new ids to the group, at the end of the node list;
  // the value is their ids in the list's order. Callers that no longer need
  // the list move it in.
  [[nodiscard]] Saved<std::vector<std::int64_t>> AddProfiles(std::int64_t groupId, std::vector<store::Profile> nodes);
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

  // ---- Test results and traffic (memory only) ------------------------------
  //
  // Called by many test workers and the traffic stream: each holds the write
  // lock only for the assignment and writes no file; the next node-file
  // write or Flush carries the change. An id that names no node is ignored.

  // latency -1 means failed; kind is "url" or "tcp".
  void SetLatency(std::int64_t id, std::int64_t latency, std::string error, std::int64_t at, std::string kind);
  void SetSpeed(std::int64_t id, std::int64_t speed, std::string error, std::int64_t at);
  void SetUnlock(std::int64_t id, std::vector<UnlockResult> results, std::int64_t at);
  // source is "exit" or "server".
  void SetCountry(std::int64_t id, std::string country, std::string ip, std::string source, std::int64_t at);
  // Adds to the node's counters, which stop at the largest value rather
  // than wrap; negative amounts count as 0.
  void AddTraffic(std::int64_t id, std::int64_t sent, std::int64_t received);
  // Clears latency and/or speed results of the listed nodes; the value is
  // the number of nodes changed, and the node file is written only when it
  // is above 0.
  [[nodiscard]] Saved<int> ClearResults(const std::vector<std::int64_t>& ids, bool latency, bool speed);

  // ---- Selection ----------------------------------------------------------

  std::int64_t SelectedID() const;
  // 0 clears the selection. Information entries cannot be selected.
  // Choosing a node ends the use of a policy group.
  [[nodiscard]] common::Status SetSelected(std::int64_t id);
  // The selected policy group, 0 when the stored id names none.
  std::int64_t SelectedPolicy() const;
  // 0 clears it; the selected node stays.
  [[nodiscard]] common::Status SetSelectedPolicy(std::int64_t id);

  // ---- Policy groups ------------------------------------------------------

  std::vector<store::Policy> Policies() const;
  std::optional<store::Policy> Policy(std::int64_t id) const;
  // Id 0 appends the record with a new id; another id replaces that policy
  // group whole. The record is stored as given (callers tidy it).
  [[nodiscard]] Saved<store::Policy> SavePolicy(const store::Policy& p);
  [[nodiscard]] common::Status DeletePolicy(std::int64_t id);
  // Sets the picked member; the node is not checked.
  [[nodiscard]] common::Status SetPolicySelected(std::int64_t policyId, std::int64_t nodeId);

  // ---- Group DNS ----------------------------------------------------------

  // Per group id: the DNS a run and the test runners use for that group's
  // nodes (own remote and resolver, or the subscription's resolver, plus the
  // group's node hosts); groups with nothing to add have no entry.
  std::map<std::int64_t, store::GroupDNS> GroupDNS() const;
  // Sets (trimmed remote and resolver; hosts are not kept) or clears the
  // group's own DNS; clearing turns the subscription's suggestion off.
  [[nodiscard]] common::Status SetGroupDNS(std::int64_t groupId, const std::optional<store::GroupDNS>& dns);
  // Turns the subscription's suggested DNS on or off for the group.
  [[nodiscard]] common::Status UseSubscriptionDNS(std::int64_t groupId, bool on);

 private:
  // Everything the lock guards.
  struct State {
    Data data;
    store::Settings settings;
    std::string encryption;                 // "", "windows" or "password"
    bool locked = false;                    // password-sealed and not yet unlocked
    std::optional<vault::Envelope> sealed;  // kept while locked
    std::optional<vault::PasswordKey> key;  // seals every write in "password" mode
    RegionFunc regionOf;
  };

  Store(std::filesystem::path dir, common::FolderLock lock, const platform::DataProtection& protection);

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
  const common::FolderLock folderLock_;
  const platform::DataProtection* protection_;
  common::Guarded<State> state_;
};

// Reads a node-file document (plain JSON). A document that calls itself
// sealed ("encrypted": true) but is not a readable envelope is "文件已损坏".
[[nodiscard]] common::Status decodeData(std::string_view bytes, Data& out);

}  // namespace corvane::store

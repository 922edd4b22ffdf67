#pragma once
// Updates of the program: the release check (the program's and the core's
// latest releases), the download of the program's Windows package with its
// checksum, the hand-over to the updater, and what a start after an update
// tells the user and tidies up.
//
// Operations: CheckUpdate, DownloadUpdate, CancelUpdate, GetUpdateState,
// ApplyUpdate, TakeUpdated. Events: "update-state" (UpdateState).
//
// The self-update state has its own lock (a leaf), held only to read or
// write its fields: never across a download, an event or another lock. The
// state "downloading" is checked and taken under that lock in one step, and
// the update folder is never cleaned while a download or a verified package
// lives in it.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/http.h"
#include "common/json.h"
#include "selfupdate/updater.h"
#include "update/release.h"

namespace corvane::app {

// The repositories the release check asks.
inline constexpr std::string_view kAppRepo = "Halvick/Corvane";
inline constexpr std::string_view kCoreRepo = "SagerNet/sing-box";
// Each request of the release check may take this long.
inline constexpr common::Duration kReleaseCheckLimit = std::chrono::seconds(15);
// A download with no byte for this long fails (it has no time limit else).
inline constexpr common::Duration kUpdateStallLimit = std::chrono::seconds(60);
// The clean-up after an update waits this long after the start marker.
inline constexpr common::Duration kAfterUpdateCleanup = std::chrono::seconds(5);

struct UpdateItem {
  std::string current{};
  std::string latest{};
  std::string url{};
  bool hasUpdate = false;
  std::string notes{};  // only for the program
  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

struct UpdateInfo {
  UpdateItem app{};
  UpdateItem core{};
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// Phases of UpdateState.
inline constexpr std::string_view kUpdateIdle = "";
inline constexpr std::string_view kUpdateDownloading = "downloading";
inline constexpr std::string_view kUpdateReady = "ready";
inline constexpr std::string_view kUpdateError = "error";

struct UpdateState {
  std::string phase{};
  std::string version{};
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool viaProxy = false;
  std::string error{};
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// The notice after an update (or a rolled-back one).
struct Updated {
  std::string from{};  // empty after a failed update
  std::string to{};
  std::string notes{};
  bool failed = false;
  friend bool operator==(const Updated&, const Updated&) = default;
};

void writeJson(common::JsonWriter& w, const UpdateItem& v);
void writeJson(common::JsonWriter& w, const UpdateInfo& v);
void writeJson(common::JsonWriter& w, const UpdateState& v);
void writeJson(common::JsonWriter& w, const Updated& v);

// The package and checksum names of a release version.
std::string packageName(std::string_view version);

struct UpdateHooks {
  // The HTTP client of every request; nullptr: the platform's.
  const common::http::Client* http = nullptr;
  // The code-hosting service's API root.
  std::string apiBase = std::string(update::kApiBase);
  // The program's arguments after its name (afterUpdate reads them).
  std::vector<std::string> args;
  // The running executable; unset: the platform's answer.
  std::function<common::Result<std::filesystem::path>()> exePath;
  // What the updater hand-over and the clean-up use (temporary folder,
  // starting the updater copy).
  selfupdate::Env env;
};

class Updates final : public Component {
 public:
  explicit Updates(App& app);
  ~Updates() override;
  void stop() override;

  UpdateHooks& hooks() { return hooks_; }

  // ---- Exported ------------------------------------------------------------------

  [[nodiscard]] common::Result<UpdateInfo> CheckUpdate();
  // Starts the download of the release the last check found; returns at
  // once (also when a download already runs).
  [[nodiscard]] common::Status DownloadUpdate();
  void CancelUpdate();
  UpdateState GetUpdateState() const;
  // Starts the updater with the verified package and quits.
  [[nodiscard]] common::Status ApplyUpdate();
  // The notice after an update, once.
  std::optional<Updated> TakeUpdated();

  // ---- For other parts -----------------------------------------------------------

  // Start-up, once the store is open: the start marker and the notice after
  // an update, the clean-up of leftovers.
  void afterUpdate();
  // The installation folder (the program's folder).
  std::filesystem::path installDir() const;

 private:
  struct SelfUpdate {
    update::Release release;
    UpdateState state;
    std::optional<std::stop_source> cancel;
    std::filesystem::path zip;
    std::optional<Updated> updated;
    bool cleaning = false;  // the update folder is being removed
  };

  void setUpdateState(UpdateState s);
  void download(std::stop_token stop, std::stop_source cancel, const update::Release& release,
                const common::http::Proxied& http, bool viaProxy);
  // Removes the update folder and the updater folders unless a download
  // or a verified package is there.
  void cleanup();
  const common::http::Client& http() const;
  // Direct, or through the running core's listener; and whether it is.
  common::http::Proxied client(common::Duration limit, bool& viaProxy) const;

  App& app_;
  UpdateHooks hooks_;
  mutable common::Locked<SelfUpdate> upd_;
  std::condition_variable_any cleaned_;
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

}  // namespace corvane::app

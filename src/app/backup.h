#pragma once
// Backup and restore of the node library and the settings, and the
// protection of the node file at rest.
//
// A backup is JSON text (two-space indent) or, with a password, that text
// sealed into the password form of the sealed envelope. It carries four
// parts the user chooses: nodes (the store's data record), routing rules,
// appearance, and other settings (the settings keys by the two tables
// below), plus the Android program's own preferences (android.json beside
// the settings, kept unread between a restore and the next backup). Bare
// node files (profiles.json) and backups of the program on other platforms
// are read too.
//
// Operations: ExportBackup, ChooseBackup, InspectBackup, ImportBackup,
// SetEncryption, Unlock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/json.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/transfer.h"

namespace corvane::app {

inline constexpr char kAndroidFile[] = "android.json";

// The user's choice for a backup or a restore.
struct BackupOptions {
  bool nodes = false;
  bool rules = false;
  bool appearance = false;
  bool settings = false;
  std::string password{};  // export: seal when not empty; import: open a sealed backup
  bool replace = false;    // import: the backup's nodes replace the present ones
};
[[nodiscard]] common::Status readValue(const common::json& v, BackupOptions& out);

// What a backup holds, told before a restore.
struct BackupInfo {
  bool encrypted = false;
  bool needPassword = false;  // sealed and no password given
  std::string platform{};
  std::int64_t version = 0;
  bool hasNodes = false;
  bool hasRules = false;
  bool hasAppearance = false;
  bool hasSettings = false;
  store::DataSummary summary{};
  std::int64_t rules = 0;         // routing rules, steps not counted
  std::int64_t androidRules = 0;  // of those, application rules of the Android program
};
void writeJson(common::JsonWriter& w, const BackupInfo& v);

// The backup document as read. A part is absent when its key is missing or
// null (a null node part must never empty the library).
struct BackupDoc {
  std::string app{};
  std::int64_t version = 0;
  std::string platform{};
  std::optional<std::string> profiles{};  // the node part as JSON text
  std::optional<common::json> settings{};
  std::optional<common::json> android{};
};

// The part of the settings a key belongs to.
enum class SettingsPart { Rules, Appearance, Settings };
SettingsPart settingsPart(std::string_view key);
// Whether the key is one of the settings another platform's backup may set.
bool portableSetting(std::string_view key);

// The settings object without the keys of parts not chosen.
common::json keepParts(const common::json& settings, const BackupOptions& opts);
// The keys of the document's settings to take.
std::vector<std::string> importKeys(const BackupOptions& opts, const BackupDoc& doc);
// The current settings with the backup's chosen keys: "备份里的设置已损坏"
// when the backup's settings are no object or the result does not read.
[[nodiscard]] common::Result<store::Settings> mergeSettings(const common::json& backup,
                                                            const std::vector<std::string>& keys, bool rulesChosen,
                                                            const store::Settings& current);
// The Android program's test mode ("tcp" or "url") when the settings carry
// none; "" otherwise.
std::string legacyTestMode(const common::json& settings, const std::optional<common::json>& android);

struct ReadBackup {
  bool sealed = false;
  // Absent for a sealed file read without a password.
  std::optional<BackupDoc> doc;
};
// Reads a backup file, opening it with the password when it is sealed.
[[nodiscard]] common::Result<ReadBackup> readBackup(const std::filesystem::path& path, std::string_view password);

struct BackupHooks {
  // Native file dialogs; unset: the window's.
  std::function<common::Result<std::string>(const shell::SaveFileOptions&)> saveDialog;
  std::function<common::Result<std::string>(const shell::OpenFileOptions&)> openDialog;
};

class Backup final : public Component {
 public:
  explicit Backup(App& app);
  ~Backup() override;
  void stop() override;

  BackupHooks& hooks() { return hooks_; }

  // ---- Exported ----------------------------------------------------------------

  // The path written; "" when the user cancelled the dialog.
  [[nodiscard]] common::Result<std::string> ExportBackup(const BackupOptions& opts);
  // The chosen file; "" when cancelled.
  [[nodiscard]] common::Result<std::string> ChooseBackup();
  [[nodiscard]] common::Result<BackupInfo> InspectBackup(const std::string& path, const std::string& password);
  // The message of what was restored.
  [[nodiscard]] common::Result<std::string> ImportBackup(const std::string& path, const BackupOptions& opts);
  // mode "" (plain), "windows" or "password".
  [[nodiscard]] common::Status SetEncryption(const std::string& mode, const std::string& password);
  // Opens a password-protected node file at start and lets the start go on.
  [[nodiscard]] common::Status Unlock(const std::string& password);

 private:
  std::filesystem::path androidPath() const;
  // The start that waited for the unlock (once per run).
  void resumeStart();

  App& app_;
  BackupHooks hooks_;
  std::atomic<bool> resumed_{false};
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

}  // namespace corvane::app

#pragma once
// Nodes that come in without a subscription: pasted text, a file of share
// links, a Clash or sing-box configuration dropped on the window; and the
// Clash extras of a group (policy groups, rules, DNS overrides, the
// subscription's DNS), previewed and imported under the group's switches.
// A change of the routing restarts a running connection.
//
// Operations: ClassifyText, ImportText, ImportLinksFile, InspectFile,
// ImportConfigFile, ClashPreview, ApplyClash.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "clash/extras.h"
#include "clash/import.h"
#include "common/error.h"
#include "common/json.h"
#include "content/content.h"
#include "store/profiles.h"

namespace corvane::app {

// Files dropped or imported are read whole, up to this size.
inline constexpr std::size_t kMaxImportFile = std::size_t{20} << 20;

inline constexpr std::string_view kDroppedBackup = "backup";
inline constexpr std::string_view kDroppedConfig = "config";

// What a dropped file is, for the page to offer the right action.
struct DroppedFile {
  std::string kind{content::kKindNone};  // "none", "backup", "config", "nodes" or "subscription"
  std::string path{};
  std::string name{};          // the file name without its extension
  content::Classified link{};  // for "nodes" and "subscription"
  std::int64_t count = 0;      // nodes of a "config"
};
void writeJson(common::JsonWriter& w, const DroppedFile& v);

// A group's Clash extras as ClashPreview shows them.
struct ClashInfo {
  std::int64_t nodes = 0;  // the group's nodes now
  clash::Preview preview{};
  std::optional<store::ClashImport> current{};  // the group's switches, null for none
};
void writeJson(common::JsonWriter& w, const ClashInfo& v);

// The last path element as Go's filepath.Base takes it (both slashes
// separate on Windows) and its extension as filepath.Ext: from the last dot
// on, so ".yaml" is all extension and no stem.
std::string fileBase(std::string_view path);
std::string fileExt(std::string_view base);

// The nodes of a pasted text or a file of links as node records.
struct TextRecords {
  std::vector<store::Profile> records;  // empty exactly when error is set
  std::vector<std::string> skipped;     // "label：reason", in input order
  std::optional<common::Error> error;
};
// Reads the text as ImportText stores it: each node becomes its record as
// soon as it is read, so a long list of links never holds all its outbound
// trees at once.
TextRecords readTextRecords(std::string_view text);

// A backup of this program or a bare node file: a JSON object whose "app"
// is "Corvane" in any letter case, or that has "nextId".
bool isBackup(std::string_view text);
// A sing-box configuration with an outbound or endpoint, or a Clash one
// (some line begins with "proxies:").
bool isConfig(std::string_view text);

class Imports final : public Component {
 public:
  explicit Imports(App& app);
  ~Imports() override;

  // ---- Exported ----------------------------------------------------------------

  content::Classified ClassifyText(const std::string& text) const;
  // Appends the text's nodes to the group with new ids; duplicates stay.
  [[nodiscard]] common::Result<std::string> ImportText(const std::string& text, std::int64_t groupId);
  [[nodiscard]] common::Result<std::string> ImportLinksFile(const std::string& path, std::int64_t groupId);
  [[nodiscard]] common::Result<DroppedFile> InspectFile(const std::string& path) const;
  // A dropped configuration file becomes a new manual group named after
  // it; its Clash extras wait for ApplyClash.
  [[nodiscard]] common::Result<std::string> ImportConfigFile(const std::string& path);
  // null when the group brings no extras.
  [[nodiscard]] common::Result<std::optional<ClashInfo>> ClashPreview(std::int64_t groupId, bool refetch);
  // Stores the switches in the group (every refresh imports with them) and
  // imports the extras with them now.
  [[nodiscard]] common::Result<std::string> ApplyClash(std::int64_t groupId, const store::ClashImport& on);

  // ---- For the other parts -------------------------------------------------------

  // Writes the extras into the store under the switches; when the routing
  // changed, logs the summary and restarts a running connection (waited
  // for; a failed restart is only logged).
  [[nodiscard]] common::Result<clash::Summary> applyClash(const clash::Extras& extras, const store::ClashImport& on,
                                                          const store::Group& g);

 private:
  // InspectFile with the partly filled record kept on failure.
  [[nodiscard]] common::Status inspect(const std::string& path, DroppedFile& out) const;
  // The whole file, at most kMaxImportFile bytes.
  [[nodiscard]] common::Result<std::string> readImportFile(const std::string& path) const;

  App& app_;
};

}  // namespace corvane::app

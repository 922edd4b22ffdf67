#pragma once
// The rule-set files in the "rule-set" folder of the data folder: missing
// ones are installed from the program's own copies, downloaded from the
// mirror, or fetched by their URL and compiled with the core's own
// compiler, at start-up, after a settings change and at every connect; the
// user refreshes them all or checks one list URL; URL lists (the ad-block
// list) are refreshed once a day in the background.
//
// Operations: UpdateRuleSets, CheckRuleSetURL, AdBlockSources.
//
// Every writer of the folder holds ruleSetMu (inside opMu at connect). A
// file is only ever replaced by a complete one moved into place, so the core
// and the route tester never read half a file.

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/http.h"
#include "config/ads.h"
#include "ruleset/builtin.h"

namespace corvane::app {

// The download template of lists that are not carried in the program when
// the mirror setting is "local": a CDN mirror of the core project's
// published rule-set repositories.
inline constexpr std::string_view kDefaultRuleSetMirror =
    "https://cdn.jsdelivr.net/gh/SagerNet/sing-{kind}@rule-set/{name}.srs";
// Bodies are cut off here: a longer download is an error.
inline constexpr std::size_t kMaxRuleSetDownload = std::size_t{64} << 20;
inline constexpr common::Duration kRuleSetRequestLimit = std::chrono::seconds(20);
inline constexpr common::Duration kRuleSetCompileLimit = std::chrono::seconds(30);
// URL lists are refreshed in the background when older than this.
inline constexpr common::Duration kAdListMaxAge = std::chrono::hours(24);

struct RuleSetHooks {
  // The template used instead of the mirror "local" for lists the program
  // does not carry.
  std::string defaultMirror = std::string(kDefaultRuleSetMirror);
  // The lists carried in the program; nullptr: the program's own.
  const ruleset::BuiltinRuleSets* builtin = nullptr;
  // The HTTP client of every download; nullptr: the platform's.
  const common::http::Client* http = nullptr;
};

class RuleSetFiles final : public Component {
 public:
  explicit RuleSetFiles(App& app);
  ~RuleSetFiles() override;
  void stop() override;

  RuleSetHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  // Fetches every rule set the settings need again (through the running
  // core's listener); the message for the user.
  [[nodiscard]] common::Result<std::string> UpdateRuleSets();
  // Fetches the list at url into its file, compiling it when needed.
  [[nodiscard]] common::Status CheckRuleSetURL(std::string url);
  std::vector<config::AdBlockSource> AdBlockSources() const;

  // ---- For other parts -------------------------------------------------------

  // Fetches what the settings need and is missing (directly, never through
  // the core); the tags still missing. Takes ruleSetMu.
  std::vector<std::string> ensureRuleSets();
  // Fetches the tags into the folder through proxy ("" for direct); every
  // failure logged and joined into the error. Called with ruleSetMu held.
  [[nodiscard]] common::Status fetchRuleSetsLocked(const std::vector<std::string>& tags, const std::string& proxy);
  // Fetches URL lists older than a day (the ad-block list); restarts a
  // running core when the ad-block list newly arrived.
  void refreshAdList();

 private:
  const ruleset::BuiltinRuleSets& builtin() const;
  const common::http::Client& http() const;
  // "http://" and the listener while a core runs, else "".
  std::string runningProxy(const store::Settings& s) const;

  App& app_;
  RuleSetHooks hooks_;
  // Ends downloads and compilations when the program goes.
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

// ---- The steps, for their tests --------------------------------------------------

// GETs url into path through "<path>.download": only status 200 is taken,
// a body over kMaxRuleSetDownload is an error, and path changes only when
// the whole body arrived.
[[nodiscard]] common::Status downloadFile(std::stop_token stop, const common::http::Proxied& client,
                                          std::string_view url, const std::filesystem::path& path);

// Runs the core's compiler on source into target (through
// "<target>.compiled"); the error is the last line of its output.
[[nodiscard]] common::Status compileRuleSet(std::stop_token stop, const std::filesystem::path& core,
                                            const std::filesystem::path& source, const std::filesystem::path& target);

// Fetches a list by URL into path: a compiled rule set ("SRS") as it is,
// else compiled as the core's source format, else as a Clash rule provider.
// The download ("<path>.src") is removed in every case.
[[nodiscard]] common::Status fetchURLRuleSet(std::stop_token stop, const common::http::Proxied& client,
                                             const std::filesystem::path& core, std::string_view url,
                                             const std::filesystem::path& path);

}  // namespace corvane::app

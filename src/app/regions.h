#pragma once
// Server regions: with the country source "server", each node's country is
// that of its server's address in the country database geoip.db (in the data
// folder), which is downloaded on first use. One look-up runs at a time
// (geoMu); within it up to kRegionWorkers servers are resolved at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/ip.h"
#include "core/context.h"
#include "geo/db.h"

namespace corvane::app {

// Where geoip.db is fetched from when it cannot be opened, in this order.
std::vector<std::string> defaultGeoDBLocations();

struct RegionHooks {
  std::vector<std::string> dbLocations = defaultGeoDBLocations();
  // A server name to its address; unset: the system resolver (geo::Resolve).
  std::function<common::Result<common::IpAddr>(const core::Context&, std::string_view host)> resolve;
};

class Regions final : public Component {
 public:
  static constexpr int kRegionWorkers = 16;
  // A server country younger than this is not looked up again.
  static constexpr auto kServerCountryFresh = std::chrono::hours(24 * 7);

  explicit Regions(App& app);
  ~Regions() override;

  RegionHooks& hooks() { return hooks_; }

  // Looks up the server countries of the listed nodes (all for none) when
  // the country source is "server"; with force also the fresh ones. Runs
  // on the caller's thread.
  void locateServers(const std::vector<std::int64_t>& ids, bool force = false);
  // The same on a task of its own (what imports, saves and tests call).
  void startLocateServers(std::vector<std::int64_t> ids, bool force = false);

  // The database, downloaded first when it cannot be opened.
  [[nodiscard]] common::Result<geo::DB> openGeoDB();
  std::filesystem::path geoDBPath() const;

 private:
  void locate(const std::vector<std::int64_t>& ids, bool force, std::stop_token stop);
  [[nodiscard]] common::Result<geo::DB> openGeoDB(std::stop_token stop);

  App& app_;
  RegionHooks hooks_;
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

}  // namespace corvane::app

#pragma once
// Free WARP nodes: a new device registered with the WARP service becomes a
// WireGuard node in the manual group "WARP" (made when there is none).
//
// Operation: AddWarp.

#include <stop_token>
#include <string>

#include "app/app.h"
#include "common/error.h"
#include "common/http.h"
#include "common/json.h"
#include "store/profiles.h"

namespace corvane::store {
class Store;
}

namespace corvane::app {

// The name of the group WARP nodes go to.
inline constexpr std::string_view kWarpGroup = "WARP";

struct WarpHooks {
  // The registration API with its version path; empty: the service's.
  std::string apiBase;
  // The HTTP client; nullptr: the platform's.
  const common::http::Client* http = nullptr;
};

class WarpNodes final : public Component {
 public:
  explicit WarpNodes(App& app);
  ~WarpNodes() override;
  // Ends a registration on its way.
  void stop() override;

  WarpHooks& hooks() { return hooks_; }

  // Registers a device (through the running core's mixed listener when a
  // core runs, at most 30 s) and stores it as a node.
  [[nodiscard]] common::Result<store::Profile> AddWarp();

 private:
  App& app_;
  WarpHooks hooks_;
  std::stop_source life_;
};

// Appends a WireGuard node of this name and endpoint to the last manual
// group named "WARP", making the group when there is none.
[[nodiscard]] common::Result<store::Profile> addWarpNode(store::Store& st, const std::string& name,
                                                         const common::json& endpoint);

}  // namespace corvane::app

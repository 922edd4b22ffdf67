#pragma once
// The editor of the networks that TUN mode leaves alone: checking the typed
// lines, and offering the networks of the computer's own adapters.
//
// Operations: CheckCIDRs, ListAdapters.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/net_interfaces.h"

namespace corvane::app {

struct Adapter {
  std::string name;
  std::vector<std::string> networks;  // CIDR notation, sorted as text
  friend bool operator==(const Adapter&, const Adapter&) = default;
};
void writeJson(common::JsonWriter& w, const Adapter& a);

struct TunExclusionHooks {
  // Unset: the system's interfaces.
  std::function<common::Result<std::vector<platform::NetInterface>>()> interfaces;
};

class TunExclusions final : public Component {
 public:
  explicit TunExclusions(App& app);

  TunExclusionHooks& hooks() { return hooks_; }

  // The 1-based numbers of the lines that are neither a network nor an
  // address, counting every line of the text; [] when all are fine.
  std::vector<int> CheckCIDRs(std::string_view text) const;
  // The adapters that are up, with their networks; [] when the system
  // cannot list them.
  std::vector<Adapter> ListAdapters() const;

 private:
  TunExclusionHooks hooks_;
};

// The adapters worth offering: up, not loopback, not the program's own TUN
// adapter; networks of addresses with a mask, not loopback or link-local,
// IPv4-mapped addresses as IPv4; adapters left without networks dropped.
std::vector<Adapter> adaptersFrom(const std::vector<platform::NetInterface>& interfaces);

}  // namespace corvane::app

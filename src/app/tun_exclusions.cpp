/*
 * Reports which typed lines are not a network or address, and turns the system's interface list
 * into the networks each usable adapter sits on. The constructor registers both operations with
 * the app. ListAdapters takes its list from the hook if one is set, else from the platform, and
 * hands it to adaptersFrom, which does the filtering on plain data without touching the system.
 */
#include "app/tun_exclusions.h"

#include <algorithm>

#include "common/json_fields.h"
#include "common/text.h"
#include "config/build.h"

namespace corvane::app {

namespace {

using common::field;

constexpr auto kAdapterFields = std::tuple{
    field("name", &Adapter::name),
    field("networks", &Adapter::networks),
};

}  // namespace

void writeJson(common::JsonWriter& w, const Adapter& a) { common::writeFields(w, a, kAdapterFields); }

std::vector<Adapter> adaptersFrom(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<Adapter> out;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    if (common::toLower(iface.name) == common::toLower(config::kTunInterface)) continue;
    Adapter a{iface.name, {}};
    for (const auto& addr : iface.addrs) {
      if (addr.prefixLen < 0) continue;
      common::IpAddr ip = addr.ip;
      int bits = addr.prefixLen;
      if (ip.is4In6()) {
        ip = ip.unmap();
        bits = std::max(0, bits - 96);
      }
      if (ip.isLinkLocalUnicast() || ip.isLoopback()) continue;
      common::Prefix p(ip.withoutZone(), bits);
      if (!p.valid()) continue;
      a.networks.push_back(p.masked().toString());
    }
    if (a.networks.empty()) continue;
    std::sort(a.networks.begin(), a.networks.end());
    out.push_back(std::move(a));
  }
  return out;
}

TunExclusions::TunExclusions(App& app) {
  app.ops().add("CheckCIDRs", {"text"}, [this](std::string text) { return CheckCIDRs(text); });
  app.ops().add("ListAdapters", [this] { return ListAdapters(); });
}

std::vector<int> TunExclusions::CheckCIDRs(std::string_view text) const { return config::ParseCIDRs(text).bad; }

std::vector<Adapter> TunExclusions::ListAdapters() const {
  auto list = hooks_.interfaces ? hooks_.interfaces() : platform::NetInterfaces();
  if (!list) return {};
  return adaptersFrom(*list);
}

}  // namespace corvane::app

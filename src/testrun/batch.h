#pragma once
// The temporary core of one batch: two free ports, a batch secret, the test
// configuration and the core, in a work folder of its own that goes with
// the core.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/node_dns.h"
#include "config/rules.h"
#include "core/process.h"
#include "gost/relay.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::testrun {

class Batch {
 public:
  // Every failure is the batch's error.
  [[nodiscard]] static common::Result<std::unique_ptr<Batch>> Start(
      const core::Context& ctx, const std::filesystem::path& core, const std::filesystem::path& workDir,
      const std::vector<store::Profile>& nodes, const config::MemberLookup& member, const config::GroupDNSMap& groupDNS,
      const store::Settings& settings, const gost::RelayStarter& relay);

  // Stops the core, then removes its work folder.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The node's proxy: "http://n<id>:<secret>@127.0.0.1:<port>". It holds
  // the batch secret: never log it or put it in an error.
  std::string ProxyFor(const store::Profile& node) const;

 private:
  Batch() = default;
  std::shared_ptr<core::Process> proc_;
  int port_ = 0;
  std::string secret_;
  std::filesystem::path dir_;
};

}  // namespace corvane::testrun

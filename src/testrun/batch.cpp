#include "testrun/batch.h"

#include "common/files.h"
#include "config/test_config.h"

namespace corvane::testrun {

common::Result<std::unique_ptr<Batch>> Batch::Start(const core::Context& ctx, const std::filesystem::path& core,
                                                    const std::filesystem::path& workDir,
                                                    const std::vector<store::Profile>& nodes,
                                                    const config::MemberLookup& member,
                                                    const config::GroupDNSMap& groupDNS,
                                                    const store::Settings& settings, const gost::RelayStarter& relay) {
  auto apiPort = core::FreePort();
  if (!apiPort) return std::unexpected(apiPort.error());
  auto inPort = core::FreePort();
  if (!inPort) return std::unexpected(inPort.error());
  auto secret = core::RandomSecret();
  if (!secret) return std::unexpected(secret.error());
  auto folderName = core::RandomSecret();
  if (!folderName) return std::unexpected(folderName.error());

  const std::string controller = "127.0.0.1:" + std::to_string(*apiPort);
  auto api = core::NewAPI(controller, *secret);
  auto doc = config::BuildTest(nodes, member, groupDNS, controller, *secret, settings, *inPort, relay);
  if (!doc) return std::unexpected(doc.error());

  std::unique_ptr<Batch> b(new Batch());
  b->port_ = *inPort;
  b->secret_ = *secret;
  // A folder of this batch's own inside the work folder: batches that run
  // at the same time (a test and a timed group test) never share one, and
  // removing it can never pull a folder from under another running core.
  b->dir_ = workDir / ("batch-" + folderName->substr(0, 12));
  auto proc = core::Start(ctx, core, b->dir_, *doc, api, {});
  if (!proc) return std::unexpected(proc.error());
  b->proc_ = std::move(*proc);
  return b;
}

Batch::~Batch() {
  if (proc_) proc_->Stop();
  proc_.reset();
  // What is left of a folder that cannot be removed now goes with the
  // application's clean-up of the work folder at its next start.
  (void)common::removeAll(dir_);
}

std::string Batch::ProxyFor(const store::Profile& node) const {
  return "http://" + config::TestUser(node) + ":" + secret_ + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace corvane::testrun

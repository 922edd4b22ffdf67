// Writes configurations made by the builder into a folder, one JSON file
// each, for the schema check (check.mjs): seeded random run configurations,
// the same inputs built as DNS-trace previews, and test configurations of
// their nodes. The same seed always gives the same files.
//
//   config-schema-dump <folder> [rounds]

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "common/json.h"
#include "config/build.h"
#include "config/test_config.h"
#include "config/test_support.h"
#include "gost/with_gost.h"
#include "testing/test_paths.h"

namespace {

using corvane::common::json;
namespace cfg = corvane::config;

bool write(const std::filesystem::path& file, const json& doc) {
  auto text = corvane::common::toJson(doc, true);
  if (!text) {
    std::cerr << file.string() << ": " << text.error().message() << "\n";
    return false;
  }
  std::ofstream out(file, std::ios::binary);
  out << *text << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: config-schema-dump <folder> [rounds]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 300;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << dir.string() << ": " << ec.message() << "\n";
    return 1;
  }

  std::mt19937_64 rng(20261217);
  int runs = 0, traces = 0, tests = 0;
  for (int round = 0; round < rounds; ++round) {
    cfg::Input in = cfg::testsupport::randomInput(rng, corvane::testing::kRuleSetDir);
    if (round % 3 == 0) in.Probe = cfg::Probe{23457, "probe", "probe-secret"};
    const std::string name = std::to_string(round);

    // A run configuration; inputs the builder refuses (no node in a proxied
    // mode, a broken selected chain) make no file.
    if (auto doc = cfg::Build(in, cfg::testsupport::fakeRelay())) {
      if (!write(dir / ("run-" + name + ".json"), *doc)) return 1;
      ++runs;
    }

    // The same input as a preview of the DNS path. A preview never reaches
    // the core and skips the plugin relay step, which is what takes the
    // program's own "gost" key off the outbounds; everything else is checked.
    std::vector<cfg::DNSStep> trace;
    in.DNSTrace = &trace;
    if (auto doc = cfg::Build(in, cfg::testsupport::fakeRelay())) {
      for (auto& o : (*doc)["outbounds"]) o.erase(std::string(corvane::gost::kGostKey));
      if (!write(dir / ("trace-" + name + ".json"), *doc)) return 1;
      ++traces;
    }
    in.DNSTrace = nullptr;

    // The test configuration of the nodes the run would load.
    std::vector<corvane::store::Profile> profiles = in.Nodes;
    if (in.Node) profiles.push_back(*in.Node);
    if (profiles.empty()) continue;
    if (auto doc = cfg::BuildTest(profiles, in.Member, in.GroupDNS, in.ClashAPI, in.Secret, in.Settings, 23456,
                                  cfg::testsupport::fakeRelay())) {
      if (!write(dir / ("test-" + name + ".json"), *doc)) return 1;
      ++tests;
    }
  }
  std::cout << "wrote " << runs << " run, " << traces << " trace and " << tests << " test configurations to "
            << dir.string() << "\n";
  return 0;
}

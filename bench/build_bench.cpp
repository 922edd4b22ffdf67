// Building a run configuration for 200 loaded nodes and 500 routing rules
// (with policy groups, scenes, DNS overrides, subscription DNS and TUN
// fake-IP), against serialising the very document it builds with the common
// JSON writer, which is what the core runtime does next. The ratio at the
// end compares times measured in this same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/build.h"
#include "ratio.h"
#include "store/settings.h"

namespace {

namespace fs = std::filesystem;
using corvane::common::json;
using namespace corvane;

// Also bounds the node numbers in makeRule, so "node:" targets name ids that makeNode gives out.
constexpr int kNodes = 200;
constexpr int kRules = 500;

// Everything follows from i, so each run measures the same input. Node 7, for example, is vless (7
// % 3 is 1) on hk7.example.com, with id 1007, group 4, latency -1 (7 % 7 is 0) and speed 7000.
store::Profile makeNode(int i) {
  const std::string n = std::to_string(i);
  json o;
  o["type"] = i % 3 ? "vless" : "trojan";
  o["server"] = "hk" + std::to_string(i % 40) + ".example.com";
  o["server_port"] = 443;
  if (i % 3) {
    o["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
    o["flow"] = "xtls-rprx-vision";
  } else {
    o["password"] = "trojan-pass-" + n;
  }
  o["tls"] = {{"enabled", true},
              {"server_name", "www.microsoft.com"},
              {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
  o["transport"] = {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "cdn" + n + ".example.com"}}}};
  store::Profile p;
  p.id = 1000 + i;
  p.groupId = 1 + i % 4;
  p.name = "🇭🇰 香港 " + n + " <IPLC>";
  // Has to be read before the next line moves o into the shared outbound.
  p.type = o["type"];
  p.outbound = std::make_shared<const json>(std::move(o));
  p.latency = i % 7 ? 50 + i % 300 : -1;
  p.speed = i % 5 ? 1000 * i : 0;
  return p;
}

// The kind repeats every 7 rules and the target every 5, so all 35 pairings turn up within 35
// consecutive rules. Rule 23 is a keyword rule (23 % 7 is 2) with the target "policy:6" (23 % 5 is
// 3, and 1 + 23 % 6 is 6). policies must not be zero, since it is a divisor.
store::Rule makeRule(int i, int policies) {
  static const char* const kKinds[] = {"suffix", "domain", "keyword", "cidr", "geosite", "port", "process"};
  store::Rule r;
  r.kind = kKinds[i % 7];
  const std::string n = std::to_string(i);
  if (r.kind == "cidr") {
    // The remainder keeps the second octet between 0 and 249, so rule numbers above 255 still give
    // a valid address range.
    r.values = {"10." + std::to_string(i % 250) + ".0.0/16"};
  } else if (r.kind == "geosite") {
    // Fixture writes a rule-set file for each of these two tags.
    r.values = {i % 2 ? "cn" : "category-ads-all"};
  } else if (r.kind == "port") {
    r.values = {std::to_string(1000 + i), "20000-20100"};
  } else if (r.kind == "process") {
    r.values = {"app" + n + ".exe"};
  } else {
    r.values = {"site" + n + ".example", "cdn" + n + ".example"};
  }
  switch (i % 5) {
    case 0: r.target = "direct"; break;
    case 1: r.target = "block"; break;
    case 2: r.target = "node:" + std::to_string(1000 + i % kNodes); break;
    case 3: r.target = "policy:" + std::to_string(1 + i % policies); break;
    default: r.target = "proxy"; break;
  }
  return r;
}

// Owns a temporary folder of rule-set files and the full build input that refers to it. The folder
// has to exist for as long as the input is being built from, so both share one lifetime.
struct Fixture {
  fs::path dir;
  config::Input in;
  std::vector<store::Profile> nodes;

  Fixture() {
    // The process id keeps two runs at the same time from sharing, and deleting, one folder.
    dir = fs::temp_directory_path() / ("corvane-build-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* tag :
         {"geosite-cn", "geoip-cn", "geosite-geolocation-!cn", "geosite-category-ads-all", "geosite-category-ai-!cn",
          "geosite-category-games@cn", "geosite-youtube", "geosite-netflix", "geosite-disney", "geosite-spotify",
          "geosite-hbo", "geosite-primevideo", "geosite-tiktok"}) {
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // any build looks for the file.
      std::ofstream(dir / (std::string(tag) + ".srs"), std::ios::binary) << "SRS\1x";
    }
    for (int i = 0; i < kNodes; ++i) nodes.push_back(makeNode(i));

    store::Settings s = store::DefaultSettings();
    s.routeMode = "rule";
    s.blockAds = true;
    s.tunEnabled = true;
    s.tunFakeIp = true;
    s.tunExclude = "192.168.0.0/16\n10.99.0.1\n";
    constexpr int kPolicies = 6;
    for (int i = 0; i < kRules; ++i) s.rules.push_back(makeRule(i, kPolicies));
    for (auto& sc : s.scenes) sc.enabled = true;
    for (int i = 0; i < 8; ++i) {
      store::DNSOverride o;
      o.domains = {"corp" + std::to_string(i) + ".example"};
      if (i % 2) {
        o.ips = {"10.0.0." + std::to_string(i)};
      } else {
        o.server = "tls://dns" + std::to_string(i) + ".example";
        o.viaProxy = true;
      }
      s.dnsOverrides.push_back(std::move(o));
    }
    // Called once the rules and overrides are in place, so it works on the complete settings.
    s.fillDefaults();

    in.Settings = std::move(s);
    in.Node = nodes[0];
    // Node 0 is already in.Node, so the list takes the other 199 and no node is entered twice.
    in.Nodes.assign(nodes.begin() + 1, nodes.end());
    in.ClashAPI = "127.0.0.1:9090";
    in.Secret = "0123456789abcdef0123456789abcdef";
    in.RuleSetDir = dir.string();
    static const char* const kModes[] = {"select", "auto", "speed", "fallback"};
    for (int p = 1; p <= kPolicies; ++p) {
      config::PolicyInput pi;
      pi.Policy.id = p;
      pi.Policy.name = "Group " + std::to_string(p);
      pi.Policy.mode = kModes[p % 4];
      // Deals the nodes out in steps of six: policy 1 gets 1, 7, up to 199 (34 members), the
      // others 33 each. Node 0 falls in none, as p starts at 1.
      for (int i = p; i < kNodes; i += kPolicies) pi.Members.push_back(nodes[i]);
      in.Policies.push_back(std::move(pi));
    }
    in.GroupDNS[2].resolver = "https://dns.sub.example/dns-query";
    in.GroupDNS[3].hosts["hk3.example.com"] = {"192.0.2.3"};
  }
  ~Fixture() {
    // The error_code form reports a failed removal instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use and destroyed at normal program exit, which removes the folder.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Built once, so BM_Serialise does not pay for building. A failed build leaves a null document,
// which BM_Serialise checks for.
const json& builtDocument() {
  static const json doc = [] {
    auto d = config::Build(fixture().in);
    return d ? *d : json();
  }();
  return doc;
}

std::size_t documentBytes() {
  auto text = common::toJson(builtDocument());
  return text ? text->size() : 0;
}

void BM_Build(benchmark::State& state) {
  // Fetched before the loop, so creating the fixture stays outside the timing.
  const config::Input& in = fixture().in;
  for (auto _ : state) {
    auto doc = config::Build(in);
    if (!doc) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  // Reports the size of the serialised document, the same figure BM_Serialise uses, so the two
  // byte rates can be compared.
  bench::setBytes(state, documentBytes());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Serialise(benchmark::State& state) {
  const json& doc = builtDocument();
  if (doc.is_null()) {
    state.SkipWithError("the document did not build");
    return;
  }
  for (auto _ : state) {
    auto text = common::toJson(doc);
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  bench::setBytes(state, documentBytes());
}
BENCHMARK(BM_Serialise)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& reporter) {
    std::printf("\nConfiguration: %d nodes, %d rules, %zu bytes compact\n", kNodes, kRules, documentBytes());
    // These strings must match the registered benchmark function names.
    reporter.printRatio("Build:", "BM_Build", "BM_Serialise");
  });
}

// Opening and saving a store of 50,000 nodes against reading and writing the
// same profiles.json with nlohmann::json alone. Opening reads the file,
// parses it and fills the records; saving writes the records in field order
// and replaces the file as the store does (temporary file flushed to disk,
// then renamed). The baselines read and write the same bytes the same way.
// The ratios at the end compare times measured in this same run.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using corvane::common::json;
using namespace corvane;

constexpr int kNodes = 50000;
constexpr int kGroups = 20;

json makeOutbound(int i) {
  const std::string n = std::to_string(i);
  json o;
  o["type"] = "vless";
  o["server"] = "hk" + n + ".example.com";
  o["server_port"] = 443;
  o["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b3" + n;
  o["flow"] = "xtls-rprx-vision";
  o["tls"] = {{"enabled", true},
              {"server_name", "www.microsoft.com"},
              {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
              {"reality", {{"enabled", true}, {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}}}};
  o["transport"] = {{"type", "ws"}, {"path", "/ray?ed=2048"}, {"headers", {{"Host", "cdn" + n + ".example.com"}}}};
  return o;
}

store::Data makeDocument() {
  store::Data d;
  for (int g = 1; g <= kGroups; ++g) {
    store::Group group;
    group.id = g;
    group.name = "订阅 " + std::to_string(g);
    group.url = "https://sub" + std::to_string(g) + ".example/api?token=x";
    group.usage = store::SubscriptionInfo{1, 2, 3, 4};
    d.groups.push_back(std::move(group));
  }
  for (int i = 0; i < kNodes; ++i) {
    store::Profile p;
    p.id = kGroups + 1 + i;
    p.groupId = 1 + i % kGroups;
    p.name = "🇭🇰 香港 " + std::to_string(i) + " <IPLC>";
    p.type = "vless";
    p.outbound = std::make_shared<const json>(makeOutbound(i));
    p.latency = i % 3 ? 80 + i % 500 : -1;
    p.latencyKind = "url";
    p.testedAt = 1700000000 + i;
    p.upload = i * 1000;
    p.download = i * 3000;
    p.country = "HK";
    p.countrySource = "exit";
    p.countryAt = 1700000000;
    d.profiles.push_back(std::move(p));
  }
  d.nextId = kGroups + kNodes;
  d.selectedId = kGroups + 1;
  d.currentGroupId = 1;
  return d;
}

// A folder of its own holding the document as profiles.json.
struct Fixture {
  fs::path dir;
  std::string text;

  Fixture() {
    dir = fs::temp_directory_path() / ("corvane-store-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "plain");
    auto t = common::toJsonText(makeDocument(), /*indent=*/true);
    if (!t) {
      std::fprintf(stderr, "encode: %s\n", t.error().message().c_str());
      std::abort();
    }
    text = std::move(*t);
    write(dir / "store" / store::kProfilesFile);
    write(dir / "plain" / store::kProfilesFile);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write(const fs::path& p) const {
    if (!common::writeFile(p, text)) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NlohmannRead(benchmark::State& state) {
  const fs::path file = fixture().dir / "plain" / store::kProfilesFile;
  for (auto _ : state) {
    auto text = common::readFile(file);
    json doc = json::parse(*text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_NlohmannRead)->Unit(benchmark::kMillisecond);

void BM_StoreOpen(benchmark::State& state) {
  const fs::path dir = fixture().dir / "store";
  for (auto _ : state) {
    auto s = store::Store::Open(dir);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond);

void BM_NlohmannWrite(benchmark::State& state) {
  const fs::path file = fixture().dir / "plain" / store::kProfilesFile;
  const json doc = json::parse(fixture().text);
  for (auto _ : state) {
    std::string text = doc.dump(2);
    if (!common::writeFileAtomic(file, text, 0600)) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_NlohmannWrite)->Unit(benchmark::kMillisecond);

void BM_StoreFlush(benchmark::State& state) {
  auto s = store::Store::Open(fixture().dir / "store");
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*s)->Flush()) {
      state.SkipWithError("flush failed");
      break;
    }
  }
}
BENCHMARK(BM_StoreFlush)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& reporter) {
    std::printf("\nDocument: %d nodes in %d groups, %zu bytes indented\n", kNodes, kGroups, fixture().text.size());
    reporter.printRatio("Store open:", "BM_StoreOpen", "BM_NlohmannRead");
    reporter.printRatio("Store save (Flush):", "BM_StoreFlush", "BM_NlohmannWrite");
  });
}

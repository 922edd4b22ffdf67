// Refreshing a subscription of 20,000 nodes into a group that holds 20,000:
// the fetched nodes are de-duplicated, matched against the stored ones,
// stored (profiles.json written) and counted, as a refresh does after the
// download. Every other refresh brings 2,000 nodes on other servers, so
// each one changes the group. The baseline is reading the same body into
// nodes, which every refresh has done before this step.
//
// The goal is a refresh within 1 s whose memory peak grows by at most three
// times the body's size; the summary prints both.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include "app/app.h"
#include "app/subscriptions.h"
#include "content/content.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace corvane;

constexpr int kNodes = 20000;

std::string link(int i, int server) {
  const std::string n = std::to_string(i);
  return "vless://b831381d-6324-4d53-ad4f-8cda48b3" + n + "@hk" + std::to_string(server) +
         ".example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
         "&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&type=ws&path=%2Fray&host=cdn" +
         n + ".example.com#%F0%9F%87%AD%F0%9F%87%B0%20HK%20" + n + "\n";
}

// Every tenth node moves to another server in the second body.
std::string body(bool moved) {
  std::string out;
  for (int i = 0; i < kNodes; ++i) out += link(i, moved && i % 10 == 0 ? i + kNodes : i);
  return out;
}

sub::Result fetched(const std::string& text) {
  content::ContentResult read = content::ParseContent(text);
  sub::Result r;
  r.nodes = std::move(read.nodes);
  r.skipped = std::move(read.skipped);
  return r;
}

// A program folder with one subscription group already filled.
struct Fixture {
  corvane::testing::TempDir dir;
  std::unique_ptr<app::App> app;
  std::shared_ptr<store::Store> store;
  std::int64_t group = 0;
  std::string bodies[2] = {body(false), body(true)};
  sub::Result results[2] = {fetched(bodies[0]), fetched(bodies[1])};

  Fixture() {
    app::AppOptions options;
    options.baseDir = dir.path();
    app = std::make_unique<app::App>(std::move(options));
    store = *store::Store::Open(app->dataDir());
    app->setStore(store);
    group = store->AddGroup(store::Group{.name = "Sub", .url = "https://sub.example/s"}).value.id;
    refresh(0);
  }
  void refresh(int which) {
    // A copy shares the outbound texts: they stay for the next round.
    auto done = app->find<app::Subscriptions>()->applySubscription(group, results[which]);
    if (!done) std::fprintf(stderr, "refresh failed: %s\n", done.error().message().c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ParseBody(benchmark::State& state) {
  const std::string& text = fixture().bodies[1];
  for (auto _ : state) benchmark::DoNotOptimize(content::ParseContent(text));
  bench::setBytes(state, text.size());
}
BENCHMARK(BM_ParseBody)->Unit(benchmark::kMillisecond);

void BM_Refresh(benchmark::State& state) {
  Fixture& f = fixture();
  int which = 1;
  for (auto _ : state) {
    f.refresh(which);
    which = 1 - which;
  }
  bench::setBytes(state, f.bodies[1].size());
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond);

// A /proc/self/status figure in KiB, -1 when there is none.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// The growth of the memory peak over one refresh, against the body's size.
void printPeak() {
  Fixture& f = fixture();
  // Writing 5 resets the peak to the current size (Linux).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKiB("VmRSS:");
  f.refresh(1);
  f.refresh(0);
  const long peak = statusKiB("VmHWM:");
  if (before < 0 || peak < 0) return;
  const double growth = static_cast<double>(peak - before) * 1024;
  std::printf("%-34s %.2fx the body's %zu bytes (goal <= 3x)\n", "refresh memory peak growth",
              growth / static_cast<double>(f.bodies[1].size()), f.bodies[1].size());
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, [](const bench::RatioReporter& r) {
    r.printRatio("refresh of 20,000 into 20,000", "BM_Refresh", "BM_ParseBody");
    printPeak();
  });
}

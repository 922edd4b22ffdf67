// Opening and saving a store of 50,000 nodes against reading and writing the
// same profiles.json with nlohmann::json alone. Opening reads the file,
// parses it and fills the records; saving writes the records in field order
// and replaces the file as the store does (temporary file flushed to disk,
// then renamed). The baselines read and write the same bytes the same way.
// The ratios at the end compare times measured in this same run.
//
// Then the import and the memory figures, each measured in a fresh process
// of this program so that nothing else it did counts: importing 50,000 share
// links into an empty store and saving (wall and CPU time, peak RSS; goals
// 1.5 s and 120 MiB), and the RSS of a process holding the 50,000-node store
// that import saved, after it opens and after open/save cycles (goal 100 MB
// and no growth), beside one holding the nlohmann tree of the same file.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "share_links.h"

#include "app/imports.h"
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

// The page's node list: every node handed out and written as JSON text.
void BM_PageListing(benchmark::State& state) {
  auto s = store::Store::Open(fixture().dir / "store");
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto text = common::toJsonText((*s)->Profiles(0));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PageListing)->Unit(benchmark::kMillisecond);

// The same list with each outbound written from its tree, as it was written
// when the store held trees.
void BM_PageListingFromTrees(benchmark::State& state) {
  auto s = store::Store::Open(fixture().dir / "store");
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  std::vector<common::SharedJson> trees;
  for (const auto& p : (*s)->Profiles(0)) trees.push_back(p.outbound.tree());
  for (auto _ : state) {
    std::vector<store::Profile> list = (*s)->Profiles(0);
    common::JsonWriter w;
    w.beginArray();
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].outbound = nullptr;
      w.beginObject();
      store::writeProfileKeys(w, list[i]);
      w.key("tree");
      w.value(*trees[i]);
      w.endObject();
    }
    w.endArray();
    auto text = std::move(w).result();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PageListingFromTrees)->Unit(benchmark::kMillisecond);

// ---- Measurements in a process of their own ------------------------------

constexpr int kImportLinks = 50000;

double residentMB() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Heap bytes in use (the main arena and large blocks), in MB.
double heapMB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

double cpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peakMiB() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes
}

// Reads the links as an import does, stores them in a new group of an empty
// store (which saves), and prints the time and the peak RSS.
int measureImport(const fs::path& dir) {
  const std::string links = bench::makeLinks(kImportLinks);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  auto s = store::Store::Open(dir);
  if (!s) return 1;
  // The import's own reading: each node becomes its record as it is read.
  app::TextRecords read = app::readTextRecords(links);
  if (read.records.size() != kImportLinks) return 1;
  auto added = (*s)->AddProfiles((*s)->Groups().front().id, std::move(read.records));
  if (!added.ok()) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f %.2f %.1f %zu\n", seconds, cpuSeconds() - cpuStart, peakMiB(), links.size());
  return 0;
}

// Opens the store and prints the RSS, then again after open/save cycles.
int measureHold(const fs::path& dir) {
  double first = 0;
  double firstHeap = 0;
  std::shared_ptr<store::Store> s;
  for (int cycle = 0; cycle < 6; ++cycle) {
    s.reset();
    auto opened = store::Store::Open(dir);
    if (!opened || !(*opened)->Flush()) return 1;
    s = std::move(*opened);
    if (cycle == 0) {
      first = residentMB();
      firstHeap = heapMB();
    }
  }
  std::printf("%.1f %.1f %.1f\n", first, residentMB(), firstHeap);
  return 0;
}

// Parses the file with nlohmann::json alone and prints the RSS holding it.
int measureNlohmann(const fs::path& dir) {
  auto text = common::readFile(dir / store::kProfilesFile);
  if (!text) return 1;
  json doc = json::parse(*text);
  text->clear();
  text->shrink_to_fit();
  std::printf("%.1f\n", residentMB());
  benchmark::DoNotOptimize(doc);
  return 0;
}

// Runs this program again with one measurement and returns what it printed.
std::string measureApart(const char* self, const std::string& what, const fs::path& dir) {
  const std::string command = std::string(self) + " --measure=" + what + " '" + dir.string() + "'";
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

void printApart(const char* self) {
  const fs::path importDir = fixture().dir / "import";
  double seconds = 0, cpu = 0, peak = 0;
  std::size_t bytes = 0;
  if (std::sscanf(measureApart(self, "import", importDir).c_str(), "%lf %lf %lf %zu", &seconds, &cpu, &peak, &bytes) !=
      4) {
    return;
  }
  std::printf("%-34s %.2f s, %.2f s CPU (goal <= 1.5 s), peak RSS %.0f MiB (goal <= 120 MiB), %d links, %.1f MB\n",
              "Import and save:", seconds, cpu, peak, kImportLinks, static_cast<double>(bytes) / 1e6);
  std::error_code ec;
  std::printf("%-34s %.1f MB\n", "Store file of the import:",
              static_cast<double>(fs::file_size(importDir / store::kProfilesFile, ec)) / 1e6);
  double opened = 0, cycled = 0, heap = 0;
  if (std::sscanf(measureApart(self, "hold", importDir).c_str(), "%lf %lf %lf", &opened, &cycled, &heap) == 3) {
    std::printf(
        "%-34s %.0f MB after opening (%.0f MB of heap in use), %.0f MB after 5 open/save cycles (goal <= "
        "100 MB)\n",
        "Process holding that store:", opened, heap, cycled);
  }
  double plain = 0;
  if (std::sscanf(measureApart(self, "nlohmann", importDir).c_str(), "%lf", &plain) == 1) {
    std::printf("%-34s %.0f MB\n", "Process holding nlohmann's tree:", plain);
  }
  fs::remove_all(importDir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--measure=", 10) == 0) {
    const std::string what = argv[1] + 10;
    if (what == "import") return measureImport(argv[2]);
    if (what == "hold") return measureHold(argv[2]);
    if (what == "nlohmann") return measureNlohmann(argv[2]);
    return 2;
  }
  const char* self = argv[0];
  return corvane::bench::runWithRatios(
      argc, argv,
      [self](const corvane::bench::RatioReporter& reporter) {
        std::printf("\nDocument: %d nodes in %d groups, %zu bytes indented\n", kNodes, kGroups, fixture().text.size());
        reporter.printRatio("Store open (goal <= 1.20x):", "BM_StoreOpen", "BM_NlohmannRead");
        reporter.printRatio("Store save (Flush):", "BM_StoreFlush", "BM_NlohmannWrite");
        reporter.printRatio("Page listing (text vs trees):", "BM_PageListing", "BM_PageListingFromTrees");
        printApart(self);
      },
      corvane::bench::TimeBase::Cpu);
}

// Country guesses from node names: 50,000 names of the kinds subscriptions
// bring (Chinese and English place names, codes, flags, names naming no
// place). The baseline is lower-casing the same names, a step every guess
// without a flag or Chinese word takes anyway. Goal: at least 1 million
// guesses per second (items_per_second).

#include <string>
#include <vector>

#include "common/text.h"
#include "geo/places.h"
#include "ratio.h"

namespace {

const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    const std::vector<std::string> forms = {
        "🇯🇵 Tokyo %d",       "香港 HKT %d 专线", "新加坡 SG-%d",         "美国 洛杉矶 %d", "Premium UK %d",
        "USA-%d | 0.5x",     "剩余流量：%d GB",  "Germany Frankfurt %d", "JP-%d IPLC",     "台湾 家宽 %d",
        "node-%d",           "印度尼西亚 %d",    "V2 Relay %d BGP",      "hongkong-%d",    "Canada %d (Toronto)",
        "到期时间：2026-%d",
    };
    std::vector<std::string> out;
    out.reserve(50000);
    for (int i = 0; out.size() < 50000; ++i) {
      std::string f = forms[static_cast<std::size_t>(i) % forms.size()];
      f.replace(f.find("%d"), 2, std::to_string(i));
      out.push_back(std::move(f));
    }
    return out;
  }();
  return list;
}

void BM_LowerCase(benchmark::State& state) {
  const auto& list = names();
  for (auto _ : state) {
    for (const auto& n : list) benchmark::DoNotOptimize(corvane::common::toLower(n));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_Guess(benchmark::State& state) {
  (void)corvane::geo::LoadPlaces(corvane::geo::EmbeddedPlaces());
  const auto& list = names();
  for (auto _ : state) {
    for (const auto& n : list) benchmark::DoNotOptimize(corvane::geo::Guess(n));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

BENCHMARK(BM_LowerCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Guess)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& r) {
    r.printRatio("country guesses", "BM_Guess", "BM_LowerCase");
  });
}

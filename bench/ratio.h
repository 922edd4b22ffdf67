#pragma once
// Shared by the benchmark programs: console output as usual, then the time
// of each benchmark as a ratio to a baseline measured in the same run, so
// the figures do not depend on the machine. Programs of single-threaded,
// CPU-bound benchmarks compare CPU times (TimeBase::Cpu): on a shared,
// loaded machine their wall time mostly measures the waiting.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane::bench {

enum class TimeBase { Real, Cpu };

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(TimeBase base = TimeBase::Real) : base_(base) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = base_ == TimeBase::Cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<what> N.NNx the time of <base>" when both ran.
  void printRatio(const char* what, const std::string& ours, const std::string& base) const {
    auto a = times_.find(ours);
    auto b = times_.find(base);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-34s %.2fx the time of %s\n", what, a->second / b->second, base.c_str());
  }

  // Prints "<what> N.NNx the rate of <base>" (the inverse time ratio) when
  // both ran.
  void printRate(const char* what, const std::string& ours, const std::string& base) const {
    auto a = times_.find(ours);
    auto b = times_.find(base);
    if (a == times_.end() || b == times_.end() || a->second <= 0) return;
    std::printf("%-34s %.2fx the rate of %s\n", what, b->second / a->second, base.c_str());
  }

 private:
  TimeBase base_;
  std::map<std::string, double> times_;
};

// main() of a benchmark program: runs the benchmarks, then summary(reporter).
inline int runWithRatios(int argc, char** argv, const std::function<void(const RatioReporter&)>& summary,
                         TimeBase base = TimeBase::Real) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(base);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

inline void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace corvane::bench

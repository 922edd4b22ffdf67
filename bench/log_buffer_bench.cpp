// Appending log lines to the in-memory log from 4 threads at once, against
// the plain form of the same job: a mutex-guarded list that drops its
// oldest line past 2000. Lines are the size of a typical core log line; the
// buffer's batches go nowhere, as before the page is attached. The goal is
// at least 2 million lines per second appended (items_per_second), with
// memory bounded by the 2000 kept lines.

#include <deque>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include "app/log_buffer.h"

namespace {

using namespace corvane;

const std::string kLine = "+0800 2026-12-17 04:50:12 INFO [1234567890 12ms] outbound/vless[hk-01]: outbound connection";

app::LogBuffer& buffer() {
  static app::LogBuffer logs;
  return logs;
}

void BM_LogBufferAppend(benchmark::State& state) {
  app::LogBuffer& logs = buffer();
  for (auto _ : state) logs.Append(kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBufferAppend)->Threads(4)->UseRealTime();

struct PlainList {
  std::mutex mu;
  std::deque<std::string> lines;
  long long total = 0;
};

void BM_PlainListAppend(benchmark::State& state) {
  static PlainList list;
  for (auto _ : state) {
    std::string line = kLine;
    std::lock_guard lock(list.mu);
    ++list.total;
    list.lines.push_back(std::move(line));
    if (list.lines.size() > app::kLogLines) list.lines.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainListAppend)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& r) {
    r.printRatio("log buffer, 4 writers", "BM_LogBufferAppend/real_time/threads:4",
                 "BM_PlainListAppend/real_time/threads:4");
  });
}

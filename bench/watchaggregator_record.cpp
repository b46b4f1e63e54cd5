// The aggregator's cost per watch event: recording a change of a path that
// is already tracked, and of a new path, while the folder holds nearly as
// many tracked changes as it may.
#include <benchmark/benchmark.h>

#include <string>

#include "watchaggregator/aggregator.h"
#include "watchaggregator/changetree.h"

namespace {

using namespace tw;
using namespace tw::watchaggregator;

// A tree with n changes spread over 16 directories.
void fill(changeTree& tree, size_t n, base::Time t) {
  for (size_t i = 0; i < n; i++) {
    tree.Record("d" + std::to_string(i % 16) + "/f" + std::to_string(i), fs::EventType::NonRemove,
                t);
  }
}

void BM_RecordTrackedPath(benchmark::State& state) {
  changeTree tree([](const std::string&) {});
  const base::Time t = base::Time::Unix(1700000000, 0);
  fill(tree, static_cast<size_t>(state.range(0)), t);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.Record("d3/f3", fs::EventType::NonRemove, t));
  }
}
BENCHMARK(BM_RecordTrackedPath)->Arg(16)->Arg(maxFiles - 1);

void BM_RecordAndPopNewPath(benchmark::State& state) {
  changeTree tree([](const std::string&) {});
  const base::Time t = base::Time::Unix(1700000000, 0);
  fill(tree, static_cast<size_t>(state.range(0)), t);
  const base::Time later = t.Add(base::Seconds(20));
  for (auto _ : state) {
    tree.Record("new/file", fs::EventType::Remove, later);
    state.PauseTiming();
    // Takes the new change out again, keeping the others.
    tree.PopOld(later.Add(base::Seconds(61)), base::Seconds(10000), base::Seconds(60));
    fill(tree, static_cast<size_t>(state.range(0)), later.Add(base::Seconds(61)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecordAndPopNewPath)->Arg(16)->Arg(maxFiles - 1);

}  // namespace

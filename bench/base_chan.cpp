// Hand-over and buffered channel throughput between two threads, the cost
// every connection's outbox and every queue of the daemon pays per item.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"

namespace {

void BM_ChanTransfer(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    tw::base::Chan<int> ch(capacity);
    constexpr int kItems = 20000;
    std::thread producer([&] {
      for (int i = 0; i < kItems; i++) (void)ch.Send(i);
      ch.Close();
    });
    long sum = 0;
    while (auto v = ch.Recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.items_processed() + kItems);
  }
}
BENCHMARK(BM_ChanTransfer)->Arg(0)->Arg(64)->UseRealTime();

}  // namespace

// Hand-over and buffered channel throughput between two threads, the cost
// every connection's outbox and every queue of the daemon pays per item.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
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

namespace {

// The floor for a hand-over: one mutex, one condition variable, the sender
// waiting until its value is taken. Chan's capacity-0 path should be near it.
void BM_CondvarHandOver(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool full = false, done = false;
    int slot = 0;
    constexpr int kItems = 20000;
    std::thread producer([&] {
      for (int i = 0; i < kItems; i++) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !full; });
        slot = i;
        full = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !full; });
      }
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    });
    long sum = 0;
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return full || done; });
      if (!full) break;
      sum += slot;
      full = false;
      cv.notify_all();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.items_processed() + kItems);
  }
}
BENCHMARK(BM_CondvarHandOver)->UseRealTime();

}  // namespace

// Block request/response throughput between two protocol connections over a
// socketpair, 128 KiB blocks, beside the raw socketpair speed: the cost the
// protocol adds to every pulled block (framing, copies, hand-overs).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/conn.h"
#include "protocol/protocol.h"

namespace {

using namespace tw;
using namespace tw::protocol;

// Joins two protocol connections by a socketpair and times requests sent from one side and
// answered by the other side's Peer. Both connections are started, then both send a cluster
// configuration, and the timed loop begins once each Peer has received one. A third benchmark
// moves blocks of the same size over a bare socketpair as the baseline.
constexpr int32_t kBlock = 128 << 10;
// One iteration moves 64 * 131072 bytes = 8 MiB.
constexpr int kBlocksPerIteration = 64;

// Serves every request with the buffer as it comes; notes the first
// cluster configuration.
class Peer final : public Model {
 public:
  void Closed(Connection&, const base::Error&) override {}
  void ClusterConfig(const DeviceID&, protocol::ClusterConfig) override {
    {
      // The flag changes under the mutex, so a waiter cannot miss it between testing it and going
      // to sleep. The scope ends before the notify, so the woken thread need not wait for this
      // lock.
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
  }
  void DownloadProgress(const DeviceID&, const std::string&,
                        std::vector<FileDownloadProgressUpdate>) override {}
  void Index(const DeviceID&, const std::string&, std::vector<FileInfo>) override {}
  void IndexUpdate(const DeviceID&, const std::string&, std::vector<FileInfo>) override {}
  base::Error Request(const DeviceID&, const std::string&, const std::string&, int64_t,
                      std::span<const uint8_t>, uint32_t, bool, std::span<uint8_t>) override {
    // Success without touching the buffer, so no file read or fill is counted in the protocol's
    // cost.
    return {};
  }
  void WaitReady() {
    std::unique_lock lk(mu_);
    // The predicate covers a configuration that came before the wait, as well as spurious wakeups.
    cv_.wait(lk, [&] { return ready_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

void BM_RequestResponse(benchmark::State& state) {
  const int requesters = static_cast<int>(state.range(0));
  auto [a, b] = net::SocketPair();
  // Declared before the connections that use them, so they are destroyed after them.
  Peer pa, pb;
  auto ca = NewConnection(DeviceID(), *a, *a, pa, "a", CompressMetadata, base::RealClock());
  auto cb = NewConnection(DeviceID(), *b, *b, pb, "b", CompressMetadata, base::RealClock());
  ca->Start();
  cb->Start();
  ca->ClusterConfig({});
  cb->ClusterConfig({});
  pa.WaitReady();
  pb.WaitReady();

  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < requesters; t++) {
      threads.emplace_back([&, t] {
        // Requesters stride through the blocks without sharing a counter: with 4 of them, thread 1
        // takes blocks 1, 5, 9 up to 61, 16 in all.
        for (int i = t; i < kBlocksPerIteration; i += requesters) {
          auto data = ca->Request("default", "file", int64_t{i} * kBlock, kBlock, {}, 0, false);
          if (!data || data->size() != kBlock) state.SkipWithError("request failed");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  state.SetBytesProcessed(state.iterations() * kBlocksPerIteration * int64_t{kBlock});
  a->Close();
  b->Close();
}
// Wall time, since the work happens on other threads than the one running the loop.
BENCHMARK(BM_RequestResponse)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_SmallRequest(benchmark::State& state) {
  auto [a, b] = net::SocketPair();
  Peer pa, pb;
  auto ca = NewConnection(DeviceID(), *a, *a, pa, "a", CompressMetadata, base::RealClock());
  auto cb = NewConnection(DeviceID(), *b, *b, pb, "b", CompressMetadata, base::RealClock());
  ca->Start();
  cb->Start();
  ca->ClusterConfig({});
  cb->ClusterConfig({});
  pa.WaitReady();
  pb.WaitReady();
  for (auto _ : state) {
    // One byte, one request at a time: this shows the round trip's fixed cost rather than
    // throughput.
    auto data = ca->Request("default", "file", 0, 1, {}, 0, false);
    benchmark::DoNotOptimize(data);
  }
  a->Close();
  b->Close();
}
BENCHMARK(BM_SmallRequest)->UseRealTime();

void BM_RawSocketPair(benchmark::State& state) {
  auto [a, b] = net::SocketPair();
  std::vector<uint8_t> out(kBlock, 0x5A), in(kBlock);
  for (auto _ : state) {
    // Writing needs its own thread: the socket buffers may not hold 8 MiB, and a write would then
    // block before any read began.
    std::thread writer([&, conn = a.get()] {
      for (int i = 0; i < kBlocksPerIteration; i++) (void)conn->Write(out);
    });
    // A stream may deliver a block in pieces, so each read continues until all 128 KiB are in.
    for (int i = 0; i < kBlocksPerIteration; i++) (void)base::ReadFull(*b, in);
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kBlocksPerIteration * int64_t{kBlock});
}
BENCHMARK(BM_RawSocketPair)->UseRealTime();

}  // namespace

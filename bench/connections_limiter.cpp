// What the bandwidth limiter costs every read and write of a device
// connection when no limit is set: the wrapped call beside the bare one.
#include <benchmark/benchmark.h>

#include "connections/limiter.h"

namespace {

using namespace tw;

// Takes and hands out bytes without copying them.
class nullConn final : public base::Reader, public base::Writer {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return buf.size(); }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
};

protocol::DeviceID peer() {
  std::array<uint8_t, 32> a;
  a.fill(7);
  return protocol::DeviceID(a);
}

void BM_BareWrite(benchmark::State& state) {
  nullConn c;
  base::Writer* w = &c;
  benchmark::DoNotOptimize(w);  // a virtual call, as through the wrapper
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(buf));
}
BENCHMARK(BM_BareWrite)->Arg(1024)->Arg(128 << 10);

void BM_LimitedWriteUnlimited(benchmark::State& state) {
  nullConn c;
  connections::limiter lim;
  auto [r, w] = lim.getLimiters(peer(), c, c, false);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(buf));
}
BENCHMARK(BM_LimitedWriteUnlimited)->Arg(1024)->Arg(128 << 10);

void BM_BareRead(benchmark::State& state) {
  nullConn c;
  base::Reader* r = &c;
  benchmark::DoNotOptimize(r);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r->Read(buf));
}
BENCHMARK(BM_BareRead)->Arg(1024)->Arg(128 << 10);

void BM_LimitedReadUnlimited(benchmark::State& state) {
  nullConn c;
  connections::limiter lim;
  auto [r, w] = lim.getLimiters(peer(), c, c, false);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r->Read(buf));
}
BENCHMARK(BM_LimitedReadUnlimited)->Arg(1024)->Arg(128 << 10);

}  // namespace

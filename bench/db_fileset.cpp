// A folder of 1,000,000 files in one FileSet: the index arriving from a peer
// (or the local scan) in updates of 1000 records, then one full need walk
// and a sizes query. Reports the time of each phase and the process's peak
// resident memory during it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/set.h"

namespace {

using namespace tw;

constexpr int kFiles = 1000000;
constexpr int kBatch = 1000;
const protocol::DeviceID kPeer = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0xaa));

// Starts a new peak: the kernel resets the process's high-water mark of
// resident memory (VmHWM) on writing "5" to clear_refs.
void resetPeakRSS() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The peak resident memory since the last reset, in MiB.
double peakRSSMiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return static_cast<double>(kib) / 1024.0;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A typical record: a few directories deep, three blocks, one counter.
protocol::FileInfo record(int i, protocol::ShortID by) {
  protocol::FileInfo f;
  f.Name = "photos/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(1000000 + i) + ".jpg";
  f.Size = 3 * 131072 - 17;
  f.Permissions = 0644;
  f.ModifiedS = 1767225600 + i;
  f.ModifiedBy = by;
  f.Version.Counters.push_back({by, 1});
  f.Sequence = i + 1;
  for (int b = 0; b < 3; b++) {
    std::vector<uint8_t> hash(32);
    for (size_t k = 0; k < 4; k++) hash[k] = static_cast<uint8_t>((i * 3 + b) >> (8 * k));
    f.Blocks.push_back({int64_t{b} * 131072, 131072, protocol::BlockHash(hash), 0});
  }
  return f;
}

void run(benchmark::State& state, const protocol::DeviceID& writer,
         const protocol::DeviceID& needs) {
  for (auto _ : state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dbbench.XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data());
    {
      auto db = db::Open(dir).value();
      auto set = db::NewFileSet("default", nullptr, *db);

      resetPeakRSS();
      auto t = std::chrono::steady_clock::now();
      std::vector<protocol::FileInfo> batch;
      for (int i = 0; i < kFiles; i += kBatch) {
        batch.clear();
        for (int k = i; k < i + kBatch; k++) batch.push_back(record(k, writer.Short()));
        set->Update(writer, batch);
      }
      state.counters["update_s"] = secondsSince(t);
      state.counters["update_rec/s"] = kFiles / secondsSince(t);
      state.counters["update_peakMiB"] = peakRSSMiB();

      resetPeakRSS();
      t = std::chrono::steady_clock::now();
      int64_t needed = 0;
      set->WithNeedTruncated(needs, [&](db::FileIntf f) {
        needed += !f.IsDeleted();
        return true;
      });
      state.counters["need_s"] = secondsSince(t);
      state.counters["need_peakMiB"] = peakRSSMiB();
      if (needed != kFiles) state.SkipWithError("the need walk missed records");

      t = std::chrono::steady_clock::now();
      auto global = set->GlobalSize();
      auto local = set->LocalSize();
      state.counters["sizes_us"] = secondsSince(t) * 1e6;
      if (global.Files != kFiles) state.SkipWithError("global size is off");
      benchmark::DoNotOptimize(local);
    }
    std::filesystem::remove_all(dir);
  }
}

// An index from a peer; the local device then needs every file.
void BM_FileSetMillionFromPeer(benchmark::State& state) {
  run(state, kPeer, protocol::LocalDeviceID);
}
BENCHMARK(BM_FileSetMillionFromPeer)->Unit(benchmark::kSecond)->Iterations(1);

// A local scan (sequence numbers, sequence index and block map too); the
// peer then needs every file.
void BM_FileSetMillionLocal(benchmark::State& state) { run(state, protocol::LocalDeviceID, kPeer); }
BENCHMARK(BM_FileSetMillionLocal)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

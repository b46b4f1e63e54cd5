// The index database's two hot paths: merging a device's records (an index
// of 100,000 files arriving in updates of 1000) and one need walk over them.
// Reports records per second and the bytes allocated per record (counted by
// replacing the global allocator of this program).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "db/leveldb_dbinstance.h"
#include "db/meta.h"

namespace {

// Only ever grows: frees are not subtracted, so a benchmark reads it before and after its work and
// the difference is bytes requested, not memory held. It is atomic because allocations from every
// thread land here.
std::atomic<uint64_t> allocatedBytes{0};

}  // namespace

// The replacement pairs malloc with free; GCC cannot see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion and throw, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tw;

constexpr int kRecords = 100000;
constexpr int kBatch = 1000;
const std::string kFolder = "default";
const std::string kRemote(32, '\xaa');

// Owns a fresh directory and the database in it. mkdtemp fills in the X's of the template in
// place, and the destructor closes the database before deleting the files under it.
struct tempDB {
  tempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dbbench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = std::move(db::Open(dir).value());
  }
  ~tempDB() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<db::Instance> db;
};

// A typical record: a few directories deep, three blocks, one counter.
protocol::FileInfo record(int i) {
  // Fully determined by i, so each run stores the same data: i = 12345 gives
  // photos/12/IMG_112345.jpg with sequence 12346.
  protocol::FileInfo f;
  f.Name = "photos/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(100000 + i) + ".jpg";
  f.Size = 3 * 131072 - 17;
  f.Permissions = 0644;
  f.ModifiedS = 1767225600 + i;
  f.ModifiedBy = protocol::ShortID{0xAAAAAAAAAAAAAAAA};
  f.Version.Counters.push_back({protocol::ShortID{0xAAAAAAAAAAAAAAAA}, 1});
  f.Sequence = i + 1;
  for (int b = 0; b < 3; b++) {
    // All 32 bytes are the low byte of i + b, so hashes repeat across records: block 1 of record 0
    // equals block 0 of record 1.
    std::vector<uint8_t> hash(32, static_cast<uint8_t>(i + b));
    f.Blocks.push_back({int64_t{b} * 131072, 131072, protocol::BlockHash(hash), 0});
  }
  return f;
}

std::vector<std::vector<protocol::FileInfo>> batches() {
  std::vector<std::vector<protocol::FileInfo>> out(kRecords / kBatch);
  // Integer division keeps the order: record 2500 goes to batch 2.
  for (int i = 0; i < kRecords; i++) out[i / kBatch].push_back(record(i));
  return out;
}

void fill(db::Instance& d, db::metadataTracker& meta,
          const std::vector<std::vector<protocol::FileInfo>>& bs) {
  for (const auto& b : bs) d.updateFiles(kFolder, kRemote, b, meta);
}

void BM_UpdateFiles(benchmark::State& state) {
  const auto bs = batches();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<tempDB>();
    db::metadataTracker meta;
    // Read after the database is open, so neither the timing nor the byte count includes opening
    // it.
    uint64_t before = allocatedBytes.load();
    state.ResumeTiming();
    fill(*t->db, meta, bs);
    state.PauseTiming();
    // Taken before the reset below, which keeps closing and deleting the database out of the
    // figure.
    bytes += allocatedBytes.load() - before;
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["allocB/rec"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRecords);
}
BENCHMARK(BM_UpdateFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NeedWalk(benchmark::State& state) {
  tempDB t;
  db::metadataTracker meta;
  // Filled once, outside the timed loop, since the walks leave the records needed.
  fill(*t.db, meta, batches());
  const std::string local(db::deviceBytes(protocol::LocalDeviceID));
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint64_t before = allocatedBytes.load();
    int64_t n = 0;
    t.db->withNeed(kFolder, local, true, [&](db::FileIntf f) {
      // Every record has size 393199, so each one visited adds 1; returning true continues the
      // walk.
      n += f.FileSize() > 0;
      return true;
    });
    bytes += allocatedBytes.load() - before;
    // The local device was given no records, so it must need all 100,000.
    if (n != kRecords) state.SkipWithError("need walk missed records");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["allocB/rec"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRecords);
}
BENCHMARK(BM_NeedWalk)->Unit(benchmark::kMillisecond);

}  // namespace

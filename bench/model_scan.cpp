// Local scans: a tree of 100,000 files of 4 KiB scanned into an empty index
// by the model (walk, hashing, batches stored in the FileSet and announced,
// the index pass), beside its two halves alone: the same walk with the same
// hashers, and the walk's records stored into an empty FileSet in the
// scan's batches of 1000; each with progress reports on (the default:
// files are stored only after the walk) and off. With progress off the
// scan overlaps the two halves, so it should take little more than the
// slower one; with it on, the storing of the files waits for the listing,
// so the scan takes about the listing plus the storing. Beside them, a
// rescan of the unchanged tree. The tree is made once per run and removed
// at exit. The machine's speed drifts from one run to the next: compare
// the scan with its halves within one run, with repetitions and
// --benchmark_enable_random_interleaving.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "db/set.h"
#include "model_bench.h"
#include "scanner/walk.h"

namespace {

using tw::bench::benchDir;

constexpr int kTreeFiles = 100000;
constexpr int kTreeDirs = 500;
constexpr size_t kSmallFileBytes = 4096;

struct tree {
  benchDir dir;
  std::string folder = dir.path() + "/f1";
};

// Made on first use, removed at exit.
const tree& files() {
  static tree t;
  static const bool made = [] {
    std::mt19937_64 rng(7);
    std::string content(kSmallFileBytes, '\0');
    for (int d = 0; d < kTreeDirs; d++) {
      std::string sub = t.folder + "/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int i = 0; i < kTreeFiles / kTreeDirs; i++) {
        for (auto& c : content) c = static_cast<char>(rng());
        std::ofstream(sub + "/f" + std::to_string(i), std::ios::binary) << content;
      }
    }
    return true;
  }();
  (void)made;
  return t;
}

int hashers(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void BM_ScanFolder(benchmark::State& state) {
  const auto& t = files();
  const auto peer = tw::bench::benchDevice(0x22);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A fresh index each time, so every file is new.
      auto m = std::make_unique<tw::bench::benchModel>(t.folder, peer);
      auto cfg = *(*m)->folderCfg("f1");
      cfg.Hashers = hashers(state);
      if (state.range(1) == 0) cfg.ScanProgressIntervalS = -1;
      (*m)->updateFolder(cfg);
      state.ResumeTiming();
      auto err = (*m)->internalScanFolderSubdirs({}, "f1", {});
      state.PauseTiming();
      if (err) state.SkipWithError(err.Text().c_str());
      if ((*m)->folderFiles("f1")->LocalSize().Files != kTreeFiles) {
        state.SkipWithError("scan lost files");
      }
      m.reset();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}
BENCHMARK(BM_ScanFolder)
    ->ArgNames({"hashers", "progress"})
    ->ArgsProduct({{1, static_cast<int64_t>(std::thread::hardware_concurrency())}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A rescan of the same tree, unchanged since the first scan: the walk
// looks up every item's record and finds it current, so nothing is hashed
// or stored. This is what every periodic scan of a settled folder costs.
void BM_RescanFolder(benchmark::State& state) {
  const auto& t = files();
  const auto peer = tw::bench::benchDevice(0x22);
  auto m = std::make_unique<tw::bench::benchModel>(t.folder, peer);
  auto cfg = *(*m)->folderCfg("f1");
  cfg.Hashers = hashers(state);
  (*m)->updateFolder(cfg);
  if (auto err = (*m)->internalScanFolderSubdirs({}, "f1", {})) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const int64_t sequence = (*m)->folderFiles("f1")->Sequence(tw::protocol::LocalDeviceID);
  for (auto _ : state) {
    if (auto err = (*m)->internalScanFolderSubdirs({}, "f1", {})) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  if ((*m)->folderFiles("f1")->Sequence(tw::protocol::LocalDeviceID) != sequence) {
    state.SkipWithError("rescan changed the index");
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}
BENCHMARK(BM_RescanFolder)
    ->ArgNames({"hashers"})
    ->Arg(static_cast<int64_t>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The walk alone over the same tree, as BM_WalkTree measures it.
void BM_WalkOnly(benchmark::State& state) {
  const auto& t = files();
  auto fs = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, t.folder);
  int64_t records = 0;
  for (auto _ : state) {
    tw::scanner::Config cfg;
    cfg.Folder = "f1";
    cfg.Filesystem = fs;
    cfg.Hashers = hashers(state);
    if (state.range(1) == 0) cfg.ProgressTickIntervalS = -1;
    auto w = tw::scanner::Walk({}, cfg);
    while (auto f = w->C().Recv()) records++;
  }
  if (records != state.iterations() * (kTreeFiles + kTreeDirs)) {
    state.SkipWithError("walk lost records");
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}
BENCHMARK(BM_WalkOnly)
    ->ArgNames({"hashers", "progress"})
    ->ArgsProduct({{1, static_cast<int64_t>(std::thread::hardware_concurrency())}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The storing alone: the walk's records (made once) into an empty FileSet
// of the local device, in batches of 1000 as the scan makes them.
void BM_IndexOnly(benchmark::State& state) {
  const auto& t = files();
  static const std::vector<tw::protocol::FileInfo> records = [&] {
    tw::scanner::Config cfg;
    cfg.Folder = "f1";
    cfg.Filesystem = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, t.folder);
    cfg.Hashers = static_cast<int>(std::thread::hardware_concurrency());
    cfg.ShortID = tw::bench::benchDevice(0x11).Short();
    std::vector<tw::protocol::FileInfo> out;
    auto w = tw::scanner::Walk({}, cfg);
    while (auto f = w->C().Recv()) out.push_back(std::move(*f));
    return out;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    {
      benchDir dir;
      auto db = std::move(*tw::db::Open(dir.path() + "/index"));
      auto set = tw::db::NewFileSet("f1", nullptr, *db);
      state.ResumeTiming();
      for (size_t i = 0; i < records.size(); i += 1000) {
        const size_t end = std::min(records.size(), i + 1000);
        set->Update(tw::protocol::LocalDeviceID,
                    std::vector(records.begin() + i, records.begin() + end));
      }
      state.PauseTiming();
      if (set->LocalSize().Files != kTreeFiles) state.SkipWithError("storing lost files");
      set.reset();
      db.reset();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}
BENCHMARK(BM_IndexOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

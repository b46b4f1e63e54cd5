// Local scans: a tree of 20,000 files of 4 KiB scanned into an empty index
// by the model (walk, hashing, batches stored in the FileSet and announced,
// the index pass), beside the same walk alone with the same hashers, the
// speed to match. The tree is made once per run and removed at exit.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <thread>

#include "db/set.h"
#include "model_bench.h"
#include "scanner/walk.h"

namespace {

using tw::bench::benchDir;

constexpr int kTreeFiles = 20000;
constexpr int kTreeDirs = 100;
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
    ->ArgName("hashers")
    ->Arg(1)
    ->Arg(static_cast<int64_t>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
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
    auto w = tw::scanner::Walk({}, cfg);
    while (auto f = w->C().Recv()) records++;
  }
  if (records != state.iterations() * (kTreeFiles + kTreeDirs)) {
    state.SkipWithError("walk lost records");
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}
BENCHMARK(BM_WalkOnly)
    ->ArgName("hashers")
    ->Arg(1)
    ->Arg(static_cast<int64_t>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

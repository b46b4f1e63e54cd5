// Every filesystem operation roots its path first, and every scan looks up
// each entry through Lstat; these are the per-call costs of the layer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/filesystem.h"
#include "fs/util.h"

namespace {

void BM_Rooted(benchmark::State& state) {
  for (auto _ : state) {
    auto p = tw::fs::rooted("photos/2021/../2022/./summer/IMG_0001.jpg", "/home/user/Sync/");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Rooted);

void BM_Lstat(benchmark::State& state) {
  std::string dir = std::filesystem::temp_directory_path() / "tw-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::ofstream(dir + "/f") << "x";
  auto fs = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, dir);
  for (auto _ : state) {
    auto info = fs->Lstat("f");
    benchmark::DoNotOptimize(info);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Lstat);

}  // namespace

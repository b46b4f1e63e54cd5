// The weak-hash finder's one pass over a 256 MiB file (a rolling Adler-32 at
// every byte offset, 128 KiB windows, looking for the 2048 weak hashes of a
// changed version's blocks), beside reading the same file through the same
// filesystem and summing it once with zlib's adler32 and with the scanner's
// vectorised Adler32Update. The file is made once per run in a temporary
// directory and removed at exit.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fs/filesystem.h"
#include "scanner/adler32.h"
#include "weakhash/weakhash.h"

namespace {

constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr int32_t kBlock = 128 << 10;
constexpr size_t kReadSize = 256 << 10;

class benchDir {
 public:
  benchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tw-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~benchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct fixture {
  benchDir dir;
  std::shared_ptr<tw::fs::Filesystem> fs;
  std::vector<uint32_t> wanted;
};

// The file, and the weak hashes of a new version that has 100 bytes
// inserted at the start: every block is there, shifted.
fixture& data() {
  static fixture f = [] {
    fixture x;
    std::mt19937_64 rng(1);
    std::vector<uint8_t> buf(size_t{1} << 20);
    std::vector<uint8_t> prefix(100, 0x5a);
    std::ofstream out(x.dir.path() + "/big", std::ios::binary);
    std::vector<uint8_t> shifted(prefix);
    for (int64_t i = 0; i < kFileBytes / static_cast<int64_t>(buf.size()); i++) {
      for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(buf.data() + k, &v, 8);
      }
      out.write(reinterpret_cast<const char*>(buf.data()),
                static_cast<std::streamsize>(buf.size()));
      shifted.insert(shifted.end(), buf.begin(), buf.end());
      for (; shifted.size() >= static_cast<size_t>(kBlock);
           shifted.erase(shifted.begin(), shifted.begin() + kBlock)) {
        x.wanted.push_back(tw::scanner::Adler32Update(
            tw::scanner::kAdler32Start, std::span(shifted.data(), static_cast<size_t>(kBlock))));
      }
    }
    x.fs = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, x.dir.path());
    return x;
  }();
  return f;
}

template <typename Sum>
void sumFile(benchmark::State& state, Sum sum) {
  auto& d = data();
  std::vector<uint8_t> buf(kReadSize);
  for (auto _ : state) {
    auto f = *d.fs->Open("big");
    uint32_t v = 1;
    for (;;) {
      auto got = f->Read(buf);
      if (!got) break;
      v = sum(v, std::span<const uint8_t>(buf.data(), *got));
    }
    benchmark::DoNotOptimize(v);
    (void)f->Close();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_FinderFind(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    auto f = *d.fs->Open("big");
    auto got = tw::weakhash::Find(*f, d.wanted, kBlock);
    if (got.err || !got.table) state.SkipWithError("find failed");
    benchmark::DoNotOptimize(got);
    (void)f->Close();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_FinderFind)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibAdler32(benchmark::State& state) {
  sumFile(state, [](uint32_t v, std::span<const uint8_t> b) {
    return static_cast<uint32_t>(::adler32(v, b.data(), static_cast<uInt>(b.size())));
  });
}
BENCHMARK(BM_ZlibAdler32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScannerAdler32Update(benchmark::State& state) {
  sumFile(state,
          [](uint32_t v, std::span<const uint8_t> b) { return tw::scanner::Adler32Update(v, b); });
}
BENCHMARK(BM_ScannerAdler32Update)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Scanner throughput. One hasher on a 1 GiB file (HashFile: SHA-256 and
// Adler-32 in one read pass), beside OpenSSL's SHA-256 reading the same file
// through the same 32 KiB buffer, the speed to match; and a walk of a tree
// of 20,000 files of 4 KiB with 1, 2 and all hashers, with progress reports
// on (files leave after the walk) and off (files leave as they are hashed),
// beside the same files opened, read in one call, SHA-256-hashed and closed
// by as many threads, the speed to match, and the same again with the stat
// of the open file before and after the read that refuses a file changed
// while hashed (what a walk cannot do without); and a walk of one large
// file per core with 1 and all hashers. They report cpu_ms, the CPU time of
// all the process's threads per pass: beside the wall time it shows whether
// a pass is short of cores or waits. The files are made once per run in a
// temporary directory and removed at exit. A walk is compared with its
// baseline within one run, with repetitions and
// --benchmark_enable_random_interleaving: the machine's speed drifts from
// one run to the next.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/filesystem.h"
#include "scanner/blocks.h"
#include "scanner/walk.h"

namespace {

constexpr int64_t kBigFileBytes = int64_t{1} << 30;
constexpr int kTreeFiles = 20000;
constexpr int kTreeDirs = 100;
constexpr size_t kSmallFileBytes = 4096;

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

// User and system time of every thread of the process so far.
double processCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

std::string randomBytes(size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// The 1 GiB file, written on first use.
const std::string& bigFileDir() {
  static benchDir dir;
  static bool made = [] {
    std::mt19937_64 rng(1);
    std::ofstream out(dir.path() + "/big", std::ios::binary);
    const std::string chunk = randomBytes(size_t{1} << 20, rng);
    for (int64_t i = 0; i < kBigFileBytes / static_cast<int64_t>(chunk.size()); i++) out << chunk;
    return true;
  }();
  (void)made;
  return dir.path();
}

// As many large files as there are cores, written on first use.
constexpr int64_t kLargeFileBytes = int64_t{32} << 20;
int64_t largeFiles() { return std::max<int64_t>(2, std::thread::hardware_concurrency()); }
const std::string& largeFilesDir() {
  static benchDir dir;
  static bool made = [] {
    std::mt19937_64 rng(3);
    const std::string chunk = randomBytes(size_t{1} << 20, rng);
    for (int64_t f = 0; f < largeFiles(); f++) {
      std::ofstream out(dir.path() + "/large" + std::to_string(f), std::ios::binary);
      const int64_t chunks = kLargeFileBytes / static_cast<int64_t>(chunk.size());
      for (int64_t i = 0; i < chunks; i++) out << chunk;
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

// The tree of small files, written on first use.
const std::string& treeDir() {
  static benchDir dir;
  static bool made = [] {
    std::mt19937_64 rng(2);
    for (int d = 0; d < kTreeDirs; d++) {
      std::string sub = dir.path() + "/d" + std::to_string(d);
      std::filesystem::create_directory(sub);
      for (int f = 0; f < kTreeFiles / kTreeDirs; f++) {
        std::ofstream(sub + "/f" + std::to_string(f), std::ios::binary)
            << randomBytes(kSmallFileBytes, rng);
      }
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

void BM_HashFile(benchmark::State& state) {
  const bool weak = state.range(0) != 0;
  auto fs = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, bigFileDir());
  for (auto _ : state) {
    auto blocks = tw::scanner::HashFile({}, *fs, "big", 131072, nullptr, weak);
    if (!blocks) state.SkipWithError(blocks.error().Text().c_str());
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(state.iterations() * kBigFileBytes);
}
BENCHMARK(BM_HashFile)->ArgName("weak")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// OpenSSL's SHA-256 over the same file, read the same way, one digest per
// 128 KiB block.
void BM_OpenSSLSHA256File(benchmark::State& state) {
  const std::string path = bigFileDir() + "/big";
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<unsigned char> buf(32768);
  unsigned char digest[32];
  unsigned int len = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int64_t inBlock = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      inBlock += n;
      if (inBlock == 131072) {
        EVP_DigestFinal_ex(ctx, digest, &len);
        EVP_DigestInit_ex(ctx, md, nullptr);
        inBlock = 0;
      }
    }
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
    ::close(fd);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * kBigFileBytes);
}
BENCHMARK(BM_OpenSSLSHA256File)->Unit(benchmark::kMillisecond);

// A walk of fs with the benchmark's arguments: the number of hashers, and
// progress reports on (1) or off (0).
tw::scanner::Config walkConfig(std::shared_ptr<tw::fs::Filesystem> fs,
                               const benchmark::State& state) {
  tw::scanner::Config cfg;
  cfg.Folder = "bench";
  cfg.Filesystem = std::move(fs);
  cfg.Hashers = static_cast<int>(state.range(0));
  if (state.range(1) == 0) cfg.ProgressTickIntervalS = -1;
  return cfg;
}

// A full scan of the tree: every file new, so every file is hashed.
// firstfile_ms: when the first file record arrived, which is about when the
// walk itself was over (with progress reporting on, files come after it).
void BM_WalkTree(benchmark::State& state) {
  auto fs = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, treeDir());
  int64_t records = 0;
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto w = tw::scanner::Walk({}, walkConfig(fs, state));
    bool firstFile = true;
    while (auto f = w->C().Recv()) {
      records++;
      if (firstFile && f->Type == tw::protocol::FileInfoTypeFile) {
        firstFile = false;
        state.counters["firstfile_ms"] +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
      }
    }
  }
  state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
  state.counters["firstfile_ms"] /= static_cast<double>(state.iterations());
  if (records != state.iterations() * (kTreeFiles + kTreeDirs)) {
    state.SkipWithError("walk lost records");
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<int64_t>(kSmallFileBytes));
}
BENCHMARK(BM_WalkTree)
    ->ArgNames({"hashers", "progress"})
    ->ArgsProduct({{1, 2, static_cast<int64_t>(std::thread::hardware_concurrency())}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A few large files, as many as there are cores, walked with 1 hasher and
// with one per core: each file is a hasher's work of its own, so the
// hashers should share them out.
void BM_WalkLargeFiles(benchmark::State& state) {
  auto fs = tw::fs::NewFilesystem(tw::fs::FilesystemTypeBasic, largeFilesDir());
  int64_t records = 0;
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    auto w = tw::scanner::Walk({}, walkConfig(fs, state));
    while (auto f = w->C().Recv()) records++;
  }
  state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
  if (records != state.iterations() * largeFiles()) state.SkipWithError("walk lost records");
  state.SetBytesProcessed(state.iterations() * largeFiles() * kLargeFileBytes);
}
BENCHMARK(BM_WalkLargeFiles)
    ->ArgNames({"hashers", "progress"})
    ->ArgsProduct({{1, static_cast<int64_t>(std::thread::hardware_concurrency())}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Size and modification time unchanged: what hashing checks after reading.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The floor for a walk of the tree: every file opened, read in one call,
// SHA-256-hashed and closed, by as many threads as the walk has hashers,
// taking names from a list made beforehand. With stats:1 the open file is
// also stat'ed before and after the read, as hashing a file must.
void BM_ReadHashTree(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(treeDir())) {
    if (e.is_regular_file()) paths.push_back(e.path().string());
  }
  const int threads = static_cast<int>(state.range(0));
  const bool stats = state.range(1) != 0;
  std::atomic<int64_t> hashed = 0;
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    std::atomic<size_t> next = 0;
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::vector<unsigned char> buf(kSmallFileBytes + 1);
        unsigned char digest[32];
        unsigned int len = 0;
        for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
          int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          struct stat before = {};
          struct stat after = {};
          const bool statted = stats && ::fstat(fd, &before) == 0;
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (stats && !(statted && ::fstat(fd, &after) == 0 && sameFile(before, after))) n = -1;
          if (n >= 0) {
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
            EVP_DigestFinal_ex(ctx, digest, &len);
            benchmark::DoNotOptimize(digest);
            hashed.fetch_add(1);
          }
          ::close(fd);
        }
        EVP_MD_CTX_free(ctx);
      });
    }
  }
  state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
  if (hashed != state.iterations() * kTreeFiles) state.SkipWithError("files were missed");
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<int64_t>(kSmallFileBytes));
}
BENCHMARK(BM_ReadHashTree)
    ->ArgNames({"threads", "stats"})
    ->ArgsProduct({{1, 2, static_cast<int64_t>(std::thread::hardware_concurrency())}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

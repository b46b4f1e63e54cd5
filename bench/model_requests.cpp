// Serving block requests: 128 KiB requests spread over a 1 GiB file, each
// verified against its SHA-256 as a peer asks for it, through the model's
// Request (checks, open, read, verify, count) beside the bare read and
// verification of the same blocks, the speed to match. The file is made
// once per run in a temporary directory and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "model_bench.h"
#include "scanner/blocks.h"
#include "sha256/sha256.h"

namespace {

using tw::bench::benchDir;

constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr size_t kBlockBytes = 128 << 10;
constexpr size_t kBlocks = kFileBytes / kBlockBytes;

struct bigFile {
  benchDir dir;
  std::string folder = dir.path() + "/f1";
  std::vector<tw::sha256::Digest> hashes;
};

// The folder with its 1 GiB file and the hash of every block, made on
// first use and removed at exit.
bigFile& file() {
  static bigFile f;
  if (f.hashes.empty()) {
    std::filesystem::create_directories(f.folder);
    std::ofstream out(f.folder + "/big", std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(kBlockBytes, '\0');
    for (size_t i = 0; i < kBlocks; i++) {
      for (size_t j = 0; j < kBlockBytes; j += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      f.hashes.push_back(tw::sha256::Sum256(block));
    }
  }
  return f;
}

void BM_ServeRequests(benchmark::State& state) {
  auto& f = file();
  const auto peer = tw::bench::benchDevice(0x22);
  tw::bench::benchModel m(f.folder, peer);
  std::vector<uint8_t> buf(kBlockBytes);
  size_t i = 0;
  for (auto _ : state) {
    const auto& h = f.hashes[i];
    auto err =
        m->Request(peer, "f1", "big", static_cast<int64_t>(i * kBlockBytes), h, 0, false, buf);
    if (err) state.SkipWithError(err.Text().c_str());
    i = (i + 1) % kBlocks;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
}
BENCHMARK(BM_ServeRequests)->Unit(benchmark::kMicrosecond);

// The baseline: pread of the block from an open file and its verification.
void BM_ReadAndVerify(benchmark::State& state) {
  auto& f = file();
  int fd = ::open((f.folder + "/big").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kBlockBytes);
  size_t i = 0;
  for (auto _ : state) {
    auto n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(i * kBlockBytes));
    if (n != static_cast<ssize_t>(buf.size()) || !tw::scanner::Validate(buf, f.hashes[i], 0)) {
      state.SkipWithError("read or verification failed");
    }
    i = (i + 1) % kBlocks;
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
}
BENCHMARK(BM_ReadAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

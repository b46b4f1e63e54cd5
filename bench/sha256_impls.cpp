// SHA-256 throughput of both implementations behind sha256::New and of
// OpenSSL's EVP interface called directly, on 128 KiB blocks (the block size
// of scanning and pulling) and on short inputs (device IDs, small files).
// Each line's label gives the rate in MB/s (2^20 bytes per second), the unit
// of the start-up report.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "sha256/impl.h"

namespace {

using tw::sha256::internal::Impl;

// Runs hashOnce(block) for every iteration and labels the line with MB/s.
template <typename F>
void measure(benchmark::State& state, F&& hashOnce) {
  std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5a);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) hashOnce(block);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(block.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(fmt::format("{:.0f} MB/s", bytes / secs / (1 << 20)));
}

void BM_Hasher(benchmark::State& state, Impl impl) {
  auto h = tw::sha256::internal::NewWith(impl);
  measure(state, [&](const std::vector<uint8_t>& block) {
    h->Reset();
    h->Write(block);
    benchmark::DoNotOptimize(h->Sum());
  });
}

void BM_Sum256(benchmark::State& state, Impl impl) {
  measure(state, [&](const std::vector<uint8_t>& block) {
    benchmark::DoNotOptimize(tw::sha256::internal::Sum256With(impl, block));
  });
}

// OpenSSL's EVP interface without our wrapper: the speed to match.
void BM_OpenSSLEVP(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  measure(state, [&](const std::vector<uint8_t>& block) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, block.data(), block.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

constexpr int64_t kBlock = 128 << 10;
constexpr int64_t kShort = 64;

BENCHMARK_CAPTURE(BM_Hasher, standard, Impl::kStandard)->Arg(kBlock)->Arg(kShort);
BENCHMARK_CAPTURE(BM_Hasher, alternative, Impl::kAlternative)->Arg(kBlock)->Arg(kShort);
BENCHMARK_CAPTURE(BM_Sum256, standard, Impl::kStandard)->Arg(kBlock)->Arg(kShort);
BENCHMARK_CAPTURE(BM_Sum256, alternative, Impl::kAlternative)->Arg(kBlock)->Arg(kShort);
BENCHMARK(BM_OpenSSLEVP)->Arg(kBlock)->Arg(kShort);

}  // namespace

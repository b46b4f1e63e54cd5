// Signing and verifying file records with a version-3 folder secret: every
// record a device sends for a secret folder is signed, every one it receives
// is verified, so these bound index exchange for such folders.
#include <benchmark/benchmark.h>

#include <vector>

#include "foldersecret/secret.h"
#include "foldersecret/secret_v3.h"

namespace {

using tw::foldersecret::SecretKey;

SecretKey benchKey() {
  std::vector<uint8_t> seed(32, 0x5A);
  return *tw::foldersecret::newSecretV3FromSeed(seed);
}

// A typical signed record: name, sizes, version vector and a few block hashes.
std::vector<uint8_t> record() { return std::vector<uint8_t>(400, 0xA5); }

void BM_Sign(benchmark::State& state) {
  SecretKey key = benchKey();
  auto data = record();
  for (auto _ : state) benchmark::DoNotOptimize(key->Sign(data));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  SecretKey key = benchKey();
  auto data = record();
  auto sig = *key->Sign(data);
  for (auto _ : state) benchmark::DoNotOptimize(key->Verify(data, sig));
}
BENCHMARK(BM_Verify);

void BM_ParseReadOnlyText(benchmark::State& state) {
  std::string text = *benchKey()->ReadSecret();
  for (auto _ : state) benchmark::DoNotOptimize(tw::foldersecret::UnmarshalTextV3(text));
}
BENCHMARK(BM_ParseReadOnlyText);

}  // namespace

// What the model adds to the folder secret's Sign and Verify when it signs
// the records of a local change and checks those of a received index in a
// version-3 folder: building each record's signed bytes in a pooled buffer
// and filling in or checking the signature field. Each benchmark handles
// 10,000 records; the key-only runs over the same bytes are the baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foldersecret/secret.h"
#include "foldersecret/secret_v3.h"
#include "model/signatures.h"
#include "pool/buffer.h"

namespace {

using tw::foldersecret::SecretKey;
using tw::protocol::FileInfo;

constexpr size_t kRecords = 10000;

SecretKey benchKey() {
  return *tw::foldersecret::newSecretV3FromSeed(std::vector<uint8_t>(32, 0x5A));
}

// A record as a scan makes it: a nested name, 1 MiB in eight blocks, a
// version of two counters.
std::vector<FileInfo> records() {
  std::vector<FileInfo> out(kRecords);
  for (size_t i = 0; i < kRecords; i++) {
    FileInfo& f = out[i];
    f.Name = "photos/2024/holiday/IMG_" + std::to_string(10000 + i) + ".JPG";
    f.Size = 1 << 20;
    f.ModifiedS = 1700000000 + static_cast<int64_t>(i);
    f.ModifiedNs = 123456789;
    f.Permissions = 0644;
    f.Version.Counters = {{tw::protocol::ShortID{0x1122334455667788}, i + 1},
                          {tw::protocol::ShortID{0x99AABBCCDDEEFF00}, 3}};
    for (int b = 0; b < 8; b++) {
      tw::protocol::BlockInfo blk;
      blk.Offset = int64_t{b} << 17;
      blk.Size = 1 << 17;
      blk.Hash = tw::protocol::BlockHash(std::vector<uint8_t>(32, static_cast<uint8_t>(i + b)));
      f.Blocks.push_back(blk);
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> signedBytes(const std::vector<FileInfo>& files) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : files) {
    auto b = tw::model::GetFileInfoSignagureByte(f);
    out.emplace_back(b.Bytes().begin(), b.Bytes().end());
    tw::pool::PutBuffer(b);
  }
  return out;
}

void BM_KeySign(benchmark::State& state) {
  SecretKey key = benchKey();
  auto bytes = signedBytes(records());
  for (auto _ : state) {
    for (const auto& b : bytes) benchmark::DoNotOptimize(key->Sign(b));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_KeySign)->Unit(benchmark::kMillisecond);

void BM_ModelSign(benchmark::State& state) {
  SecretKey key = benchKey();
  auto files = records();
  for (auto _ : state) {
    tw::model::signFiles(*key, "folder", files);
    benchmark::DoNotOptimize(files.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ModelSign)->Unit(benchmark::kMillisecond);

void BM_KeyVerify(benchmark::State& state) {
  SecretKey key = benchKey();
  auto files = records();
  tw::model::signFiles(*key, "folder", files);
  auto bytes = signedBytes(files);
  for (auto _ : state) {
    for (size_t i = 0; i < kRecords; i++) {
      benchmark::DoNotOptimize(key->Verify(bytes[i], files[i].Signature.Sign));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_KeyVerify)->Unit(benchmark::kMillisecond);

void BM_ModelVerify(benchmark::State& state) {
  SecretKey key = benchKey();
  auto files = records();
  tw::model::signFiles(*key, "folder", files);
  for (auto _ : state) {
    state.PauseTiming();
    auto received = files;  // the check takes the list it passes on
    state.ResumeTiming();
    auto kept = tw::model::checkFiles(*key, "folder", {}, std::move(received));
    if (kept.size() != kRecords) state.SkipWithError("a record failed to verify");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ModelVerify)->Unit(benchmark::kMillisecond);

}  // namespace

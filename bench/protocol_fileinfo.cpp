// Encoding and decoding a file record of 1000 blocks: the unit of every
// index message and of every database write of a large file.
#include <benchmark/benchmark.h>

#include "protocol/bep.h"

namespace {

using namespace tw::protocol;

// Builds one fixed record of 1000 blocks and times four operations on it: encoding into a new
// buffer, encoding into a reused one, decoding, and computing the encoded size. Each benchmark
// prepares its record or its encoded bytes before the timed loop, so that work stays out of the
// result.
FileInfo bigFile() {
  FileInfo f;
  f.Name = "photos/2026/holiday/IMG_0001.jpg";
  f.Size = 1000 * 131072;
  f.Permissions = 0644;
  f.ModifiedS = 1767225600;
  f.ModifiedNs = 123456789;
  f.ModifiedBy = ShortID{0x0102030405060708};
  f.Version = Vector{{{ShortID{0x0102030405060708}, 3}, {ShortID{0xF0E0D0C0B0A09080}, 7}}};
  f.Sequence = 123456;
  f.Signature.Version = 1;
  f.Signature.Sign.assign(72, 0x5A);
  for (int i = 0; i < 1000; i++) {
    std::vector<uint8_t> hash(32);
    // The sum wraps modulo 256: byte 2 of block 9 is 279 + 14 = 293, stored as 37.
    for (size_t k = 0; k < hash.size(); k++) hash[k] = static_cast<uint8_t>(i * 31 + k * 7);
    f.Blocks.push_back(BlockInfo{int64_t{i} * 131072, 131072, BlockHash(hash),
                                 0x9E3779B9u * static_cast<uint32_t>(i)});
  }
  return f;
}

void BM_FileInfoMarshal(benchmark::State& state) {
  const FileInfo f = bigFile();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = f.Marshal();
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FileInfoMarshal);

void BM_FileInfoMarshalToReusedBuffer(benchmark::State& state) {
  const FileInfo f = bigFile();
  // Sized once, as the record is const and its encoded size stays the same; the loop then
  // allocates no output buffer.
  std::vector<uint8_t> buf(f.ProtoSize());
  for (auto _ : state) {
    auto n = f.MarshalTo(buf);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_FileInfoMarshalToReusedBuffer);

void BM_FileInfoUnmarshal(benchmark::State& state) {
  const auto bytes = bigFile().Marshal().value();
  for (auto _ : state) {
    // A new record each time, so no blocks or capacity carry over from the previous decode.
    FileInfo f;
    auto err = f.Unmarshal(bytes);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FileInfoUnmarshal);

void BM_FileInfoProtoSize(benchmark::State& state) {
  const FileInfo f = bigFile();
  for (auto _ : state) benchmark::DoNotOptimize(f.ProtoSize());
}
BENCHMARK(BM_FileInfoProtoSize);

}  // namespace

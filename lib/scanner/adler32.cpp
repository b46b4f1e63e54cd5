#include "scanner/adler32.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace tw::scanner {
namespace {

constexpr uint32_t kBase = 65521;
// The most bytes after which b cannot have left 32 bits when the sums start
// below kBase: 255n(n+1)/2 + (n+1)(kBase-1) <= 2^32-1.
constexpr size_t kNMax = 5552;

// For the few bytes after the last whole step.
uint32_t scalarUpdate(uint32_t a, uint32_t b, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t k = n < kNMax ? n : kNMax;
    n -= k;
    for (; k > 0; k--) {
      a += *p++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

// 32 bytes a step. For bytes d1..d32 after sums a, b:
//   a' = a + Σ dk,   b' = b + 32a + Σ (33-k) dk.
// The 32a terms are gathered as the running a before each step, times 32,
// once per round of at most kNMax bytes.
__attribute__((target("avx2"))) uint32_t avx2Update(uint32_t a, uint32_t b, const uint8_t* p,
                                                    size_t n) {
  constexpr size_t kStep = 32;
  constexpr size_t kRound = kNMax / kStep * kStep;
  const __m256i weights =
      _mm256_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();

  while (n >= kStep) {
    size_t steps = (n < kRound ? n : kRound) / kStep;
    n -= steps * kStep;
    // b gains a for every byte of the round.
    uint64_t b64 = b + uint64_t{a} * steps * kStep;

    __m256i sumA = zero;      // Σ dk, in four 64-bit lanes
    __m256i prevA = zero;     // Σ over steps of sumA before the step
    __m256i weighted = zero;  // Σ (33-k) dk, in eight 32-bit lanes
    for (size_t i = 0; i < steps; i++) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p += kStep;
      prevA = _mm256_add_epi32(prevA, sumA);
      sumA = _mm256_add_epi32(sumA, _mm256_sad_epu8(d, zero));
      // Pairs of byte×weight fit 16 bits (255×63), then widen to 32.
      __m256i pairs = _mm256_maddubs_epi16(d, weights);
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(pairs, ones));
    }
    weighted = _mm256_add_epi32(weighted, _mm256_slli_epi32(prevA, 5));

    alignas(32) uint32_t la[8], lw[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(la), sumA);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lw), weighted);
    uint64_t addA = 0, addB = 0;
    for (int i = 0; i < 8; i++) {
      addA += la[i];
      addB += lw[i];
    }
    a = static_cast<uint32_t>((a + addA) % kBase);
    b = static_cast<uint32_t>((b64 + addB) % kBase);
  }
  return scalarUpdate(a, b, p, n);
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace

uint32_t Adler32Update(uint32_t sum, std::span<const uint8_t> data) {
  uint32_t a = sum & 0xffff;
  uint32_t b = sum >> 16;
  // A value that did not come from here may hold sums at or above the
  // modulus; reduce them so the bounds above hold.
  a %= kBase;
  b %= kBase;
  if (haveAVX2()) return avx2Update(a, b, data.data(), data.size());
  // Elsewhere zlib's unrolled loop; it takes 32-bit lengths.
  uLong s = (b << 16) | a;
  constexpr size_t kMaxChunk = size_t{1} << 30;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxChunk);
    s = adler32(s, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<uint32_t>(s);
}

}  // namespace tw::scanner

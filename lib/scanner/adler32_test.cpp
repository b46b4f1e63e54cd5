#include "scanner/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace tw::scanner {
namespace {

uint32_t zlibAdler(uint32_t sum, const std::vector<uint8_t>& d, size_t from, size_t n) {
  return static_cast<uint32_t>(adler32(sum, d.data() + from, static_cast<uInt>(n)));
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Adler32, KnownValues) {
  struct row {
    std::string_view in;
    uint32_t want;
  };
  const row rows[] = {
      {"", 0x00000001},
      {"a", 0x00620062},
      {"Wikipedia", 0x11E60398},
  };
  for (const auto& r : rows) {
    auto d = std::span(reinterpret_cast<const uint8_t*>(r.in.data()), r.in.size());
    EXPECT_EQ(Adler32Update(kAdler32Start, d), r.want) << r.in;
  }
}

// Every length around the vector step and the reduction round, on random
// bytes and on all-0xff bytes (the largest sums, where an overflow in a
// lane or a late reduction shows first).
TEST(Adler32, MatchesZlibAtEveryBoundary) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 130; n++) lengths.push_back(n);
  for (size_t n : {5504, 5535, 5536, 5537, 5551, 5552, 5553, 11072, 11104, 65536, 131071}) {
    lengths.push_back(n);
  }
  const auto random = randomBytes(131072 + 64, 1);
  const std::vector<uint8_t> full(131072 + 64, 0xff);
  for (const auto* data : {&random, &full}) {
    for (size_t n : lengths) {
      for (size_t off : {0, 1, 31}) {  // unaligned starts too
        auto got = Adler32Update(kAdler32Start, std::span(data->data() + off, n));
        ASSERT_EQ(got, zlibAdler(1, *data, off, n))
            << "length " << n << " offset " << off << " ff " << (data == &full);
      }
    }
  }
}

// Pieces continue the running value, starting from sums just below the
// modulus, as a long file fed in reads gives them.
TEST(Adler32, PiecesGiveTheWholeValue) {
  const auto data = randomBytes(1 << 20, 7);
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; trial++) {
    uint32_t sum = kAdler32Start;
    uint32_t want = 1;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(rng() % 40000, data.size() - pos);
      sum = Adler32Update(sum, std::span(data.data() + pos, n));
      want = zlibAdler(want, data, pos, n);
      ASSERT_EQ(sum, want) << "trial " << trial << " at " << pos << " +" << n;
      pos += n;
    }
  }
  const std::vector<uint8_t> full(100000, 0xff);
  const uint32_t high = (65520u << 16) | 65520u;
  EXPECT_EQ(Adler32Update(high, full), zlibAdler(high, full, 0, full.size()));
}

}  // namespace
}  // namespace tw::scanner

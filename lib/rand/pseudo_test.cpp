#include "rand/pseudo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tw::rand {
namespace {

TEST(PseudoRandom, ASeedGivesTheReferenceSequence) {
  // xoshiro256** over splitmix64, as its authors publish them; worked out
  // apart from this code. Any platform gives the same numbers for a seed.
  struct Row {
    int64_t seed;
    std::array<uint64_t, 3> want;
  };
  const Row rows[] = {
      {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0}},
      {1, {0xb3f2af6d0fc710c5, 0x853b559647364cea, 0x92f89756082a4514}},
      {-1, {0x8f5520d52a7ead08, 0xc476a018caa1802d, 0x81de31c0d260469e}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seed);
    PseudoRandom g(r.seed);
    for (uint64_t want : r.want) EXPECT_EQ(g.Uint64(), want);
    // Seeding again starts the same sequence over.
    g.Seed(r.seed);
    EXPECT_EQ(g.Uint64(), r.want[0]);
    // Int63 is the top 63 bits.
    EXPECT_EQ(g.Int63(), static_cast<int64_t>(r.want[1] >> 1));
  }
}

TEST(PseudoRandom, BoundedDrawsStayInRangeAndSpreadEvenly) {
  PseudoRandom g(42);
  for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, int64_t{1000},
                    (int64_t{1} << 62) + 1, INT64_MAX}) {
    for (int i = 0; i < 2000; i++) {
      int64_t v = g.Int63n(n);
      ASSERT_GE(v, 0) << n;
      ASSERT_LT(v, n) << n;
    }
  }
  for (uint64_t n : {uint64_t{1}, uint64_t{5}, UINT64_MAX}) {
    for (int i = 0; i < 2000; i++) ASSERT_LT(g.Below(n), n) << n;
  }
  // Three buckets, 30000 draws: each within 5 % of a third.
  std::array<int, 3> counts{};
  for (int i = 0; i < 30000; i++) counts[static_cast<size_t>(g.Intn(3))]++;
  for (int c : counts) {
    EXPECT_GT(c, 9500);
    EXPECT_LT(c, 10500);
  }
}

TEST(PseudoRandom, AboveHalfTheRangeTheRejectedValuesAreDrawnAgain) {
  // With n just above 2^62, values from 2n on (a quarter of the range)
  // would map onto the smallest residues twice as often as the rest; they
  // are drawn again, so the upper half of [0, n) gets its fair share.
  PseudoRandom g(7);
  const int64_t n = (int64_t{1} << 62) + (int64_t{1} << 61);
  int upper = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; i++) upper += g.Int63n(n) >= n / 2;
  EXPECT_GT(upper, kDraws / 2 - 500);
  EXPECT_LT(upper, kDraws / 2 + 500);
}

TEST(PseudoRandomDeathTest, NonPositiveBoundIsABug) {
  PseudoRandom g(1);
  EXPECT_DEATH(g.Int63n(0), "bug: invalid argument to Int63n");
  EXPECT_DEATH(g.Intn(-1), "bug: invalid argument to Int63n");
  EXPECT_DEATH(g.Below(0), "bug: invalid argument to Below");
}

TEST(ScopedPseudo, StandsInForTheProcessGeneratorUntilItEnds) {
  PseudoRandom& process = Pseudo();
  EXPECT_EQ(&Pseudo(), &process);
  {
    ScopedPseudo scope(99);
    EXPECT_EQ(&Pseudo(), &scope.Generator());
    PseudoRandom same(99);
    for (int i = 0; i < 5; i++) EXPECT_EQ(Pseudo().Int63n(1000), same.Int63n(1000));
    {
      ScopedPseudo inner(5);
      EXPECT_EQ(&Pseudo(), &inner.Generator());
    }
    EXPECT_EQ(&Pseudo(), &scope.Generator());
  }
  EXPECT_EQ(&Pseudo(), &process);
}

}  // namespace
}  // namespace tw::rand

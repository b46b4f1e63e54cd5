/*
 * Pins down the text form, the parser and saturating arithmetic, mostly with tables of input and
 * expected result.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

// The cases sit on the points where the format changes: 999 and 1500 ns, 1 second, whole minutes
// and hours that still show zero lower units, and both ends of the range.
TEST(Duration, CompactTextForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {kMicrosecond * 2, "2\xc2\xb5s"},
      {Duration(1500), "1.5\xc2\xb5s"},
      {Milliseconds(150), "150ms"},
      {Duration(1500000), "1.5ms"},
      {Milliseconds(1500), "1.5s"},
      {kSecond, "1s"},
      {Minutes(2), "2m0s"},
      {kHour + Minutes(2) + Milliseconds(3500), "1h2m3.5s"},
      {Hours(1), "1h0m0s"},
      {Hours(100), "100h0m0s"},
      {-Milliseconds(1500), "-1.5s"},
      {Duration(1000000001), "1.000000001s"},
      {Duration::Max(), "2562047h47m16.854775807s"},
      {Duration::Min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.want) << "ns=" << c.d.Nanoseconds();
  }
}

TEST(Duration, ParseAcceptsUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration()},
      {"300ms", Milliseconds(300)},
      {"-1.5h", -Minutes(90)},
      {"2h45m", Hours(2) + Minutes(45)},
      {"1.5\xc2\xb5s", Duration(1500)},
      {"720h", Hours(720)},
      {"+5s", Seconds(5)},
      {".5s", Milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, ParseRefusesMalformedText) {
  // "1.s5" fails only at its second part, as "1.s" reads as one second and 5 has no unit. "1e3s"
  // fails on the unit "e", and the long hour count is well formed but out of range.
  for (const char* text : {"", "5", "s", "1x", "1.s5", "-", "9999999999999h", "1e3s", "."}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(Duration, ArithmeticSaturatesInsteadOfWrapping) {
  EXPECT_EQ(Duration::Max() + kSecond, Duration::Max());
  EXPECT_EQ(Duration::Min() - kSecond, Duration::Min());
  EXPECT_EQ(Duration::Max() * 2, Duration::Max());
  // The minimum has no positive counterpart in 64 bits, so negation gives the maximum.
  EXPECT_EQ(-Duration::Min(), Duration::Max());
  EXPECT_EQ(Hours(1) / kMinute, 60);
}

}  // namespace
}  // namespace tw::base

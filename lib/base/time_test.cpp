/*
 * Checks Time against known instants: calendar fields, saturation at both ends of the range,
 * layouts, parsing and the stored bytes. Instants are compared with Equal, which ignores the zone,
 * so the tests check zone offsets separately. No test reads the clock, and the expected texts do
 * not depend on the machine's local zone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

Time utc(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, Zone::UTC());
}

TEST(Time, ZeroIsYearOneAndIsZero) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.Year(), 1);
  EXPECT_EQ(t.RFC3339(), "0001-01-01T00:00:00Z");
  // The Unix epoch lies 1969 years after the zero value, so Unix second 0 must not read as
  // "never".
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, CivilFieldsAndUnixAgree) {
  Time t = utc(2024, 2, 29, 23, 59, 58, 123456789);
  // Two seconds before 2024-03-01 00:00:00 UTC, which is Unix second 1709251200. February 29 is
  // day 31 + 29 = 60 of the year, and adding two seconds must reach March 1.
  EXPECT_EQ(t.UnixSec(), 1709251198);
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.GetMonth(), Month::February);
  EXPECT_EQ(t.Day(), 29);
  EXPECT_EQ(t.GetWeekday(), Weekday::Thursday);
  EXPECT_EQ(t.YearDay(), 60);
  EXPECT_EQ(t.Add(Seconds(2)).Day(), 1);
  EXPECT_EQ(t.Add(Seconds(2)).Sub(t), Seconds(2));
  // Month overflow normalises like a calendar.
  EXPECT_TRUE(Time::Date(2023, 13, 1, 0, 0, 0, 0, Zone::UTC()).Equal(utc(2024, 1, 1, 0, 0, 0)));
}

TEST(Time, SecondsBeyondTheRangeSaturate) {
  // Seconds since year 1 cannot hold these; the time stops at the last (or
  // first) representable second instead of wrapping around.
  const Time last = Time::Unix(INT64_MAX);
  EXPECT_TRUE(last.After(Time::Unix(int64_t{1} << 56)));
  // Both inputs overflow once the seconds from year 1 to 1970 are added, so both stop at the same
  // last second.
  EXPECT_TRUE(last.Equal(Time::Unix(INT64_MAX - 1000, 0)));
  EXPECT_EQ(Time::Unix(INT64_MAX, INT64_MAX).UnixSec(), last.UnixSec());
  EXPECT_EQ(last.Add(Hours(1)).UnixSec(), last.UnixSec());
  EXPECT_EQ(last.UnixNanos(), INT64_MAX);
  EXPECT_EQ(last.UTC().RFC3339(), "292277024627-12-06T15:30:07Z");

  const Time first = Time::Unix(INT64_MIN, -1);
  EXPECT_TRUE(first.Before(Time()));
  EXPECT_EQ(first.UnixSec(), INT64_MIN);
  EXPECT_EQ(first.UnixNanos(), INT64_MIN);

  // The stored form reaches every second since year 1.
  const uint8_t earliest[15] = {1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  auto t = Time::UnmarshalBinary(earliest);
  ASSERT_TRUE(t.has_value());
  // The stored count is INT64_MIN from year 1. Counted from 1970 it would be lower still, so
  // UnixSec() saturates while the calendar text stays exact.
  EXPECT_EQ(t->UnixSec(), INT64_MIN);
  EXPECT_TRUE(t->Before(first));
  EXPECT_EQ(t->RFC3339(), "-292277024626-01-27T08:29:52Z");
}

TEST(Time, FormatLayouts) {
  Time t = utc(2006, 1, 2, 15, 4, 5, 120000000);
  Time east = t.In(Zone::Fixed(3600));
  // A .999 fraction drops trailing zeros, and the point too when nothing is left, while .000 keeps
  // its width: 120 ms gives .12 but .120000.
  struct Case {
    Time t;
    const char* layout;
    const char* want;
  } cases[] = {
      {t, "2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05Z"},
      {t, "2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05.12Z"},
      {t, "20060102-150405", "20060102-150405"},
      {t, "2006/01/02 15:04:05.000000", "2006/01/02 15:04:05.120000"},
      {t, "Mon Jan _2 3:4:5 PM", "Mon Jan  2 3:4:5 PM"},
      {east, kRFC3339.data(), "2006-01-02T16:04:05+01:00"},
      {east, "-0700 Z0700", "+0100 +0100"},
      {t.In(Zone::Fixed(-5 * 3600 - 1800)), "Z07:00", "-05:30"},
      {utc(2006, 1, 2, 15, 4, 5), kRFC3339Nano.data(), "2006-01-02T15:04:05Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(c.layout), c.want) << c.layout;
}

TEST(Time, ParseRoundTripsAndKeepsOffset) {
  auto t = ParseRFC3339("2026-12-14T14:16:17.5+01:00");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // 14:16:17.5 at one hour east of UTC is 13:16:17.5 UTC.
  EXPECT_TRUE(t->Equal(utc(2026, 12, 14, 13, 16, 17, 500000000)));
  EXPECT_EQ(t->Offset(), 3600);
  auto z = ParseRFC3339("2026-12-14T14:16:17Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->Location().kind(), Zone::Kind::kUTC);
  auto tag = ParseTime("20060102-150405", "20261214-141617", Zone::Fixed(7200));
  ASSERT_TRUE(tag.has_value());
  EXPECT_TRUE(tag->Equal(utc(2026, 12, 14, 12, 16, 17)));
  // In turn: no time of day, month 13, no zone, and no date at all.
  for (const char* bad : {"2026-12-14", "2026-13-14T00:00:00Z", "2026-12-14T14:16:17", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, BinaryFormMatchesFifteenByteLayout) {
  Time t = utc(1, 1, 1, 0, 0, 1, 2);
  std::string b = t.MarshalBinary();
  ASSERT_EQ(b.size(), 15u);
  const uint8_t want[] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF};
  EXPECT_EQ(0, memcmp(b.data(), want, 15));

  std::string plus = t.In(Zone::Fixed(3600)).MarshalBinary();
  EXPECT_EQ(static_cast<uint8_t>(plus[13]), 0x00);
  // 3600 seconds are 60 minutes, 0x003C.
  EXPECT_EQ(static_cast<uint8_t>(plus[14]), 0x3C);

  Time now = utc(2026, 12, 14, 14, 16, 17, 987654321);
  // Half an hour west is stored as -30 minutes, which stays distinct from the FF FF (-1) that
  // marks UTC.
  for (Time v : {now, now.In(Zone::Fixed(3600)), now.In(Zone::Fixed(-1800))}) {
    std::string enc = v.MarshalBinary();
    auto back =
        Time::UnmarshalBinary(std::span(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Equal(v));
    EXPECT_EQ(back->Offset(), v.Offset());
  }
  // The version byte is valid, but the data ends inside the seconds.
  const uint8_t shortForm[8] = {1};
  EXPECT_FALSE(Time::UnmarshalBinary(shortForm).has_value());
}

}  // namespace
}  // namespace tw::base

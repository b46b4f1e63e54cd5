// Time: an instant (seconds and nanoseconds) with the zone it is shown in:
// UTC, the machine's local zone or a fixed offset. The zero value is
// January 1, year 1, 00:00:00 UTC and means "never". Formatting and parsing
// use reference-time layouts ("2006-01-02T15:04:05Z07:00"). A plain value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace tw::base {

class Zone {
 public:
  enum class Kind : uint8_t { kUTC, kLocal, kFixed };
  Zone() = default;
  static Zone UTC() { return Zone(); }
  static Zone Local() { return Zone(Kind::kLocal, 0, {}); }
  // A fixed offset east of UTC in seconds; `name` may be empty.
  static Zone Fixed(int offsetSeconds, std::string name = {}) {
    return Zone(Kind::kFixed, offsetSeconds, std::move(name));
  }
  Kind kind() const { return kind_; }
  // Offset east of UTC in seconds at the given Unix second.
  int OffsetAt(int64_t unixSec) const;
  // Abbreviated name at the given Unix second ("UTC", "CET"); may be empty.
  std::string NameAt(int64_t unixSec) const;
  bool operator==(const Zone&) const = default;

 private:
  Zone(Kind k, int off, std::string name) : kind_(k), offset_(off), name_(std::move(name)) {}
  Kind kind_ = Kind::kUTC;
  int offset_ = 0;
  std::string name_;
};

enum class Month {
  January = 1,
  February,
  March,
  April,
  May,
  June,
  July,
  August,
  September,
  October,
  November,
  December
};
enum class Weekday { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

class Time {
 public:
  Time() = default;

  // The instant sec/nsec after the Unix epoch, shown in local time. Beyond
  // what the seconds since year 1 can hold it saturates at the first or last
  // representable second; so do UnixSec, UnixNanos and Add.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }
  // A civil time in the given zone; out-of-range fields normalise.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   const Zone& zone);

  int64_t UnixSec() const;
  // Nanoseconds since the epoch; saturated outside the years 1678..2262.
  int64_t UnixNanos() const;
  int Nanosecond() const { return nsec_; }
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same zone.
  bool operator==(const Time& o) const = default;
  // Rounds down to a multiple of d since the zero time.
  Time Truncate(Duration d) const;

  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }
  Time In(const Zone& z) const {
    Time t = *this;
    t.zone_ = z;
    return t;
  }
  const Zone& Location() const { return zone_; }
  // Offset east of UTC in seconds of this time's zone at this instant.
  int Offset() const;

  int Year() const;
  Month GetMonth() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  Weekday GetWeekday() const;
  int YearDay() const;

  // Formats by a reference-time layout: 2006 06 01 1 Jan January 02 2 _2 002
  // 15 03 3 04 4 05 5 PM pm Mon Monday MST -0700 -07:00 -07 Z0700 Z07:00 Z07
  // and fractions .000/.999 (also after a comma).
  std::string Format(std::string_view layout) const;
  std::string RFC3339() const;      // "2006-01-02T15:04:05Z07:00"
  std::string RFC3339Nano() const;  // "2006-01-02T15:04:05.999999999Z07:00"
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  std::string String() const;

  // The 15-byte binary form: version 1, seconds since year 1 (8 bytes), nanoseconds
  // (4 bytes), zone offset in minutes (2 bytes, FF FF for UTC), all big-endian.
  // Offsets with a seconds part use version 2 and a 16th byte.
  std::string MarshalBinary() const;
  static Result<Time> UnmarshalBinary(std::span<const uint8_t> data);

 private:
  struct Civil;
  Civil civil() const;
  int64_t sec_ = 0;  // seconds since January 1, year 1, UTC
  int32_t nsec_ = 0;
  Zone zone_;
};

// Parses by a layout as Format writes it. Without a zone in the text the
// time is taken to be in `zone`.
Result<Time> ParseTime(std::string_view layout, std::string_view text,
                       const Zone& zone = Zone::UTC());
Result<Time> ParseRFC3339(std::string_view text);

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace tw::base

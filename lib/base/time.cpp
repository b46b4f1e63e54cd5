/*
 * Converts between instants, calendar fields, layout-driven text and a binary form. A Time holds
 * seconds counted from the start of year 1, nanoseconds within that second, and a Zone; the Unix
 * functions shift by a constant to and from the 1970 epoch. The calendar accessors and Format go
 * through civil, which adds the zone's offset before splitting the seconds into fields, so the
 * zone changes what is shown and not the instant. Format and ParseTime both walk a layout with
 * nextChunk, one writing what each token asks for and the other reading it, and ParseTime hands
 * the fields it gathered to Date.
 */
#include "base/time.h"

#include <ctime>

namespace tw::base {

namespace {

constexpr int64_t kUnixToInternal = 62135596800;  // seconds from year 1 to 1970
constexpr int64_t kSecondsPerDay = 86400;

// Seconds arithmetic that stops at the ends of int64_t: a number far outside
// any calendar (a peer's, a damaged store's) gives a time at one end of the
// range instead of overflowing.
int64_t addSat(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two numbers of opposite sign cannot overflow, so after an overflow both have the sign of b,
  // and that sign alone tells which end was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Indexed by month minus one. The three-letter forms are the first three letters of these names,
// taken by Format and lookupName, so there is no second table to keep in step.
constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// Indexed by days since Sunday, the number GetWeekday computes; another order would print wrong
// names.
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Rounds toward minus infinity where C++ division rounds toward zero. One second before midnight
// on day 0 must fall on day -1: floorDiv(-1, 86400) is -1, while -1 / 86400 is 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Days from 1970-01-01 to a date of the Gregorian calendar, extended in both directions; negative
// before 1970. Years are counted from March, so that a leap day is the last day of its year and
// moves no other month. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4
// * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the leap pattern repeats. Taking 399 off a
  // negative year makes the truncating division round down, which keeps yoe within 0 to 399 and
  // lets it be unsigned.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March hold 153 days (31, 30, 31, 30, 31), and the formula spreads them in
  // whole numbers: March starts at day 0, April at (153 + 2) / 5 = 31, May at (306 + 2) / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras. Day 0 gives era
// 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1 of 1969 + 1.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era.
  // Without the last term, the final day of an era would count as year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y += (m <= 2);
}

// Pads with zeros to at least width digits and never cuts. The sign is not counted in width: -5 at
// width 4 becomes "-0005". Width 0 means no padding.
void appendInt(std::string& b, int64_t v, int width) {
  if (v < 0) {
    b.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // Collects the digits from the lowest up, to be written out in reverse. The body runs once even
  // for 0, which therefore prints as "0".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; i++) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

// What a layout can ask for. The ISO8601 zone tokens write a zero offset as "Z", while the Num
// ones write digits for it too. kFracSecond0 prints a fixed number of digits; kFracSecond9 drops
// trailing zeros.
enum class Tok {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout. The text between the previous token and start is literal, to be
// copied by Format or matched by ParseTime.
struct Chunk {
  size_t start;  // offset of the token in the layout
  size_t len;    // length of the token
  Tok tok;       // kNone: the rest of the layout is literal
  int digits;    // fraction digits
  char sep;      // fraction separator
};

// A tail shorter than p compares unequal, since substr stops at the end. An i beyond the end of s
// would throw; nextChunk passes offsets within the layout.
bool startsAt(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

// Finds the first token at or after from. Where one token begins another, the longer is tried
// first: with "Jan" ahead of "January", the rest of the month's name would be taken for literal
// text. Bytes that start no token are passed over and end up in the literal.
Chunk nextChunk(std::string_view l, size_t from) {
  for (size_t i = from; i < l.size(); i++) {
    auto hit = [&](size_t len, Tok t) { return Chunk{i, len, t, 0, 0}; };
    switch (l[i]) {
      case 'J':
        if (startsAt(l, i, "January")) return hit(7, Tok::kLongMonth);
        if (startsAt(l, i, "Jan")) return hit(3, Tok::kMonth);
        break;
      case 'M':
        if (startsAt(l, i, "Monday")) return hit(6, Tok::kLongWeekDay);
        if (startsAt(l, i, "Mon")) return hit(3, Tok::kWeekDay);
        if (startsAt(l, i, "MST")) return hit(3, Tok::kTZ);
        break;
      case '0':
        // The second digit picks the entry: "04" gives index 3, kZeroMinute.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Tok t[] = {Tok::kZeroMonth,  Tok::kZeroDay,    Tok::kZeroHour12,
                                      Tok::kZeroMinute, Tok::kZeroSecond, Tok::kYear};
          return hit(2, t[l[i + 1] - '1']);
        }
        if (startsAt(l, i, "002")) return hit(3, Tok::kZeroYearDay);
        break;
      case '1':
        if (startsAt(l, i, "15")) return hit(2, Tok::kHour);
        // A lone digit is a token wherever it stands, so a layout cannot carry a literal 1, 2, 3,
        // 4 or 5.
        return hit(1, Tok::kNumMonth);
      case '2':
        if (startsAt(l, i, "2006")) return hit(4, Tok::kLongYear);
        return hit(1, Tok::kDay);
      case '_':
        if (startsAt(l, i, "_2")) {
          if (startsAt(l, i + 1, "2006")) {
            // "_2006" is a literal "_" and a year.
            return Chunk{i + 1, 4, Tok::kLongYear, 0, 0};
          }
          return hit(2, Tok::kUnderDay);
        }
        break;
      case '3':
        return hit(1, Tok::kHour12);
      case '4':
        return hit(1, Tok::kMinute);
      case '5':
        return hit(1, Tok::kSecond);
      case 'P':
        if (startsAt(l, i, "PM")) return hit(2, Tok::kPM);
        break;
      case 'p':
        if (startsAt(l, i, "pm")) return hit(2, Tok::kpm);
        break;
      // Each of these begins with "-07", so the short form comes last, and the forms with seconds
      // precede those they extend.
      case '-':
        if (startsAt(l, i, "-070000")) return hit(7, Tok::kNumSecondsTz);
        if (startsAt(l, i, "-07:00:00")) return hit(9, Tok::kNumColonSecondsTZ);
        if (startsAt(l, i, "-0700")) return hit(5, Tok::kNumTZ);
        if (startsAt(l, i, "-07:00")) return hit(6, Tok::kNumColonTZ);
        if (startsAt(l, i, "-07")) return hit(3, Tok::kNumShortTZ);
        break;
      case 'Z':
        if (startsAt(l, i, "Z070000")) return hit(7, Tok::kISO8601SecondsTZ);
        if (startsAt(l, i, "Z07:00:00")) return hit(9, Tok::kISO8601ColonSecondsTZ);
        if (startsAt(l, i, "Z0700")) return hit(5, Tok::kISO8601TZ);
        if (startsAt(l, i, "Z07:00")) return hit(6, Tok::kISO8601ColonTZ);
        if (startsAt(l, i, "Z07")) return hit(3, Tok::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) j++;
          // A run of 0s or 9s followed by another digit is no fraction. In "15.04" the dot is
          // literal and "04" is the minute; in "05.000" the run ends the layout and gives three
          // digits.
          if (!(j < l.size() && l[j] >= '0' && l[j] <= '9')) {
            return Chunk{i, j - i, ch == '0' ? Tok::kFracSecond0 : Tok::kFracSecond9,
                         static_cast<int>(j - i - 1), l[i]};
          }
        }
        break;
      default:
        break;
    }
  }
  // With start at the end of the layout, the caller's literal covers all that remains, or nothing.
  return Chunk{l.size(), 0, Tok::kNone, 0, 0};
}

// Writes an offset in seconds east of UTC as sign, hours, then minutes and seconds where the token
// has them. Parts the token lacks are dropped, not rounded: 19800 is "+05:30" with kNumColonTZ and
// "+05" with kNumShortTZ.
void appendOffset(std::string& b, int offset, Tok tok) {
  bool colon = tok == Tok::kISO8601ColonTZ || tok == Tok::kNumColonTZ ||
               tok == Tok::kISO8601ColonSecondsTZ || tok == Tok::kNumColonSecondsTZ;
  bool secs = tok == Tok::kISO8601SecondsTZ || tok == Tok::kNumSecondsTz ||
              tok == Tok::kISO8601ColonSecondsTZ || tok == Tok::kNumColonSecondsTZ;
  bool shortForm = tok == Tok::kISO8601ShortTZ || tok == Tok::kNumShortTZ;
  int zone = offset / 60;
  int absoff = offset;
  // Both are tested because an offset under a minute west, such as -30, gives a zone of 0 and
  // would lose its minus sign.
  if (zone < 0 || offset < 0) {
    b.push_back('-');
    zone = -zone;
    absoff = -absoff;
  } else {
    b.push_back('+');
  }
  appendInt(b, zone / 60, 2);
  if (!shortForm) {
    if (colon) b.push_back(':');
    appendInt(b, zone % 60, 2);
  }
  if (secs) {
    if (colon) b.push_back(':');
    appendInt(b, absoff % 60, 2);
  }
}

}  // namespace

// Seconds east of UTC at the given instant. Only the local zone depends on the instant, as its
// clocks may change over the year.
int Zone::OffsetAt(int64_t unixSec) const {
  switch (kind_) {
    case Kind::kUTC:
      return 0;
    case Kind::kFixed:
      return offset_;
    case Kind::kLocal: {
      time_t t = static_cast<time_t>(unixSec);
      struct tm tm {};
      // localtime_r fails when the year does not fit its field, which a saturated time can cause;
      // the instant is then treated as UTC.
      if (localtime_r(&t, &tm) == nullptr) return 0;
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

// An empty result means the zone has no name to give, and Format then writes the numeric offset in
// its place.
std::string Zone::NameAt(int64_t unixSec) const {
  switch (kind_) {
    case Kind::kUTC:
      return "UTC";
    case Kind::kFixed:
      return name_;
    case Kind::kLocal: {
      time_t t = static_cast<time_t>(unixSec);
      struct tm tm {};
      if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return {};
      return tm.tm_zone;
    }
  }
  return {};
}

// The calendar view of one instant in its own zone, filled in by civil. Months and days of the
// month count from 1.
struct Time::Civil {
  int64_t year;
  unsigned month, day;
  int hour, min, sec;
  int64_t days;  // days since the Unix epoch, local
  int offset;
};

// Accepts nsec outside one second and carries whole seconds into sec, rounding down so that the
// rest is not negative: sec 5 and nsec -1 become 4 and 999999999. The result is in the local zone.
Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = floorDiv(nsec, 1000000000);
    sec = addSat(sec, n);
    nsec -= n * 1000000000;
  }
  Time t;
  t.sec_ = addSat(sec, kUnixToInternal);
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = Zone::Local();
  return t;
}

// Takes wall-clock fields in zone. Fields out of range carry over: month 13 is January of the next
// year, day 0 the last day of the month before, hour 24 the next midnight.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                const Zone& zone) {
  int64_t m0 = month - 1;
  int64_t y = year + floorDiv(m0, 12);
  // Leaves a month index from 0 to 11, as daysFromCivil needs. Month 0 gives m0 = -1, hence the
  // year before and index 11, December.
  m0 -= floorDiv(m0, 12) * 12;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t localSec = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  int64_t extra = floorDiv(nsec, 1000000000);
  localSec += extra;
  int64_t ns = nsec - extra * 1000000000;
  // The offset depends on the instant, and the instant on the offset, so the first lookup treats
  // the wall clock as UTC and the second checks the result. Say clocks go from -5h to -4h at 07:00
  // UTC: for 03:30 the first lookup gives -5h and 08:30 UTC, the second finds -4h there, and the
  // answer is 07:30 UTC.
  int off = zone.OffsetAt(localSec);
  int64_t unix = localSec - off;
  int off2 = zone.OffsetAt(unix);
  if (off2 != off) unix = localSec - off2;
  Time t;
  t.sec_ = unix + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(ns);
  t.zone_ = zone;
  return t;
}

int64_t Time::UnixSec() const { return addSat(sec_, -kUnixToInternal); }

// Nanoseconds in int64_t reach only about 292 years either side of 1970; times beyond that give
// the nearest end of the range.
int64_t Time::UnixNanos() const {
  int64_t ns = 0;
  const int64_t sec = UnixSec();
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns)) return sec < 0 ? INT64_MIN : INT64_MAX;
  return addSat(ns, nsec_);
}

// Division truncates toward zero, so the remainder has the sign of d and a single carry in either
// direction is enough. Adding -1ns to a whole second gives nsec -1, which becomes one second less
// and 999999999.
Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / 1000000000;
  int64_t nsec = nsec_ + d.Nanoseconds() % 1000000000;
  if (nsec >= 1000000000) {
    dsec++;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    dsec--;
    nsec += 1000000000;
  }
  Time t = *this;
  t.sec_ = addSat(sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& u) const {
  // The difference in nanoseconds can exceed 64 bits, so it is formed in 128 and then held to the
  // range of Duration.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return Duration::Max();
  if (d < INT64_MIN) return Duration::Min();
  return Duration(static_cast<int64_t>(d));
}

// Multiples of d are counted from the start of year 1 in UTC, not from 1970 or from local
// midnight. Truncating to 24 hours therefore gives midnight UTC, whatever the zone. A d of zero or
// less leaves the time as it is.
Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  total -= total % d.Nanoseconds();
  Time t = *this;
  t.sec_ = static_cast<int64_t>(total / 1000000000);
  t.nsec_ = static_cast<int32_t>(total % 1000000000);
  return t;
}

int Time::Offset() const { return zone_.OffsetAt(UnixSec()); }

Time::Civil Time::civil() const {
  Civil c{};
  c.offset = Offset();
  // From the seconds since year 1, which hold every instant this type can.
  const int64_t local = addSat(sec_, c.offset);
  const int64_t days = floorDiv(local, kSecondsPerDay);
  // The remainder is made non-negative directly; multiplying days back to subtract them could
  // overflow at the low end of the range.
  const int64_t sod = (local % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  // The constant is exactly 719162 days, so this only moves day 0 from year 1 to 1970.
  c.days = days - kUnixToInternal / kSecondsPerDay;
  civilFromDays(c.days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.min = static_cast<int>(sod % 3600 / 60);
  c.sec = static_cast<int>(sod % 60);
  return c;
}

int Time::Year() const { return static_cast<int>(civil().year); }
Month Time::GetMonth() const { return static_cast<Month>(civil().month); }
int Time::Day() const { return static_cast<int>(civil().day); }
int Time::Hour() const { return civil().hour; }
int Time::Minute() const { return civil().min; }
int Time::Second() const { return civil().sec; }
Weekday Time::GetWeekday() const {
  // Adding 7 before the last remainder keeps days before 1970 from giving a negative index: day -1
  // gives -1 + 7 + 4 = 10, and 10 % 7 = 3, Wednesday.
  int64_t wd = (civil().days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<Weekday>(wd);
}
// Counts from 1, so January 1 is day 1 and December 31 is 365 or 366.
int Time::YearDay() const {
  Civil c = civil();
  return static_cast<int>(c.days - daysFromCivil(c.year, 1, 1) + 1);
}

// Copies the literal text before each token, then writes the token's value. The fields are
// computed once up front, so all parts describe the same instant and offset.
std::string Time::Format(std::string_view layout) const {
  Civil c = civil();
  std::string b;
  b.reserve(layout.size() + 10);
  size_t pos = 0;
  while (pos < layout.size()) {
    Chunk ch = nextChunk(layout, pos);
    b.append(layout.substr(pos, ch.start - pos));
    if (ch.tok == Tok::kNone) break;
    pos = ch.start + ch.len;
    // Both midnight and noon show as 12 on a 12-hour clock; hour 13 shows as 1.
    int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.tok) {
      case Tok::kYear:
        // The second remainder keeps years before 0 within two digits: -5 gives 95.
        appendInt(b, ((c.year % 100) + 100) % 100, 2);
        break;
      case Tok::kLongYear:
        appendInt(b, c.year, 4);
        break;
      case Tok::kMonth:
        b.append(kLongMonths[c.month - 1].substr(0, 3));
        break;
      case Tok::kLongMonth:
        b.append(kLongMonths[c.month - 1]);
        break;
      case Tok::kNumMonth:
        appendInt(b, c.month, 0);
        break;
      case Tok::kZeroMonth:
        appendInt(b, c.month, 2);
        break;
      case Tok::kWeekDay:
        b.append(kLongDays[static_cast<int>(GetWeekday())].substr(0, 3));
        break;
      case Tok::kLongWeekDay:
        b.append(kLongDays[static_cast<int>(GetWeekday())]);
        break;
      case Tok::kDay:
        appendInt(b, c.day, 0);
        break;
      case Tok::kUnderDay:
        if (c.day < 10) b.push_back(' ');
        appendInt(b, c.day, 0);
        break;
      case Tok::kZeroDay:
        appendInt(b, c.day, 2);
        break;
      case Tok::kZeroYearDay:
        appendInt(b, YearDay(), 3);
        break;
      case Tok::kHour:
        appendInt(b, c.hour, 2);
        break;
      case Tok::kHour12:
        appendInt(b, hour12, 0);
        break;
      case Tok::kZeroHour12:
        appendInt(b, hour12, 2);
        break;
      case Tok::kMinute:
        appendInt(b, c.min, 0);
        break;
      case Tok::kZeroMinute:
        appendInt(b, c.min, 2);
        break;
      case Tok::kSecond:
        appendInt(b, c.sec, 0);
        break;
      case Tok::kZeroSecond:
        appendInt(b, c.sec, 2);
        break;
      case Tok::kPM:
        b.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Tok::kpm:
        b.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Tok::kISO8601TZ:
      case Tok::kISO8601ColonTZ:
      case Tok::kISO8601SecondsTZ:
      case Tok::kISO8601ShortTZ:
      case Tok::kISO8601ColonSecondsTZ:
        // It is the offset that counts, not the kind of zone: a local zone at zero offset prints
        // "Z" as well.
        if (c.offset == 0) {
          b.push_back('Z');
          break;
        }
        appendOffset(b, c.offset, ch.tok);
        break;
      case Tok::kNumTZ:
      case Tok::kNumSecondsTz:
      case Tok::kNumShortTZ:
      case Tok::kNumColonTZ:
      case Tok::kNumColonSecondsTZ:
        appendOffset(b, c.offset, ch.tok);
        break;
      case Tok::kTZ: {
        std::string name = zone_.NameAt(UnixSec());
        if (!name.empty()) {
          b.append(name);
        } else {
          appendOffset(b, c.offset, Tok::kNumTZ);
        }
        break;
      }
      case Tok::kFracSecond0:
      case Tok::kFracSecond9: {
        std::string digits;
        // Padding to nine digits puts each digit at its decimal place, so cutting from the right
        // truncates. With 120000000 nanoseconds, ".000" gives ".120" and ".999" gives ".12".
        appendInt(digits, nsec_, 9);
        digits.resize(static_cast<size_t>(ch.digits));
        if (ch.tok == Tok::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // On a whole second the 9 form writes nothing, not even the separator.
          if (digits.empty()) break;
        }
        b.push_back(ch.sep);
        b.append(digits);
        break;
      }
      case Tok::kNone:
        break;
    }
  }
  return b;
}

std::string Time::RFC3339() const { return Format(kRFC3339); }
std::string Time::RFC3339Nano() const { return Format(kRFC3339Nano); }
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// Writes a version byte, eight bytes of seconds since year 1, four of nanoseconds and two of
// offset in minutes, high byte first: 15 bytes. Version 2 adds a byte for the offset's odd
// seconds. The zone's name is not kept. UnmarshalBinary depends on this order and these sizes.
std::string Time::MarshalBinary() const {
  // Minus one in the minutes field marks UTC, which tells it from another zone that happens to be
  // at offset zero.
  int offsetMin = -1;
  int offsetSec = 0;
  uint8_t version = 1;
  if (zone_.kind() != Zone::Kind::kUTC) {
    int offset = Offset();
    // Quotient and remainder share a sign, so adding them restores the offset: -1172 is stored as
    // -19 minutes and -32 seconds.
    if (offset % 60 != 0) {
      version = 2;
      offsetSec = offset % 60;
    }
    offsetMin = offset / 60;
  }
  std::string out;
  out.push_back(static_cast<char>(version));
  for (int s = 56; s >= 0; s -= 8)
    out.push_back(static_cast<char>(static_cast<uint64_t>(sec_) >> s));
  for (int s = 24; s >= 0; s -= 8)
    out.push_back(static_cast<char>(static_cast<uint32_t>(nsec_) >> s));
  out.push_back(static_cast<char>(static_cast<uint16_t>(offsetMin) >> 8));
  out.push_back(static_cast<char>(static_cast<uint16_t>(offsetMin)));
  if (version == 2) out.push_back(static_cast<char>(static_cast<int8_t>(offsetSec)));
  return out;
}

// Checks version and exact length before reading any field, so the indexes below stay within d.
Result<Time> Time::UnmarshalBinary(std::span<const uint8_t> d) {
  if (d.empty()) return Fail(NewError("Time.UnmarshalBinary: no data"));
  uint8_t version = d[0];
  if (version != 1 && version != 2)
    return Fail(NewError("Time.UnmarshalBinary: unsupported version"));
  size_t want = version == 1 ? 15 : 16;
  if (d.size() != want) return Fail(NewError("Time.UnmarshalBinary: invalid length"));
  uint64_t sec = 0;
  for (int i = 1; i <= 8; i++) sec = sec << 8 | d[i];
  uint32_t nsec = 0;
  for (int i = 9; i <= 12; i++) nsec = nsec << 8 | d[i];
  // The cast to a signed type brings back offsets west of UTC: bytes FF and C4 are -60 minutes.
  auto offMin = static_cast<int16_t>(static_cast<uint16_t>(d[13] << 8 | d[14]));
  int offset = offMin * 60;
  if (version == 2) offset += static_cast<int8_t>(d[15]);
  if (nsec >= 1000000000) return Fail(NewError("Time.UnmarshalBinary: invalid nanoseconds"));
  Time t;
  t.sec_ = static_cast<int64_t>(sec);
  t.nsec_ = static_cast<int32_t>(nsec);
  // In version 2 a minutes field of -1 is a real offset: -90 seconds is stored as -1 and -30.
  if (offMin == -1 && version == 1) {
    t.zone_ = Zone::UTC();
  } else if (Zone::Local().OffsetAt(t.UnixSec()) == offset) {
    t.zone_ = Zone::Local();
  } else {
    t.zone_ = Zone::Fixed(offset);
  }
  return t;
}

namespace {

// Parses up to `maxDigits` digits (at least `minDigits`); advances s.
bool getNum(std::string_view& s, int minDigits, int maxDigits, int& out) {
  int n = 0, v = 0;
  while (n < maxDigits && n < static_cast<int>(s.size()) && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    n++;
  }
  // On failure neither s nor out has been changed.
  if (n < minDigits) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}

// Finds the name s begins with and removes it; idx is its place in names. A len of 0 compares full
// names, otherwise only their first len letters, so "January" read with len 3 leaves "uary"
// behind.
bool lookupName(std::string_view& s, std::span<const std::string_view> names, size_t len,
                int& idx) {
  for (size_t i = 0; i < names.size(); i++) {
    std::string_view n = len ? names[i].substr(0, len) : names[i];
    if (s.size() >= n.size()) {
      bool eq = true;
      for (size_t k = 0; k < n.size(); k++) {
        // Setting this bit makes ASCII letters lower case, so "JAN" and "jan" both match.
        if ((s[k] | 0x20) != (n[k] | 0x20)) eq = false;
      }
      if (eq) {
        idx = static_cast<int>(i);
        s.remove_prefix(n.size());
        return true;
      }
    }
  }
  return false;
}

// Reads what appendOffset writes, and the token decides which parts must be there: with a colon
// form "+0530" fails.
bool parseOffset(std::string_view& s, Tok tok, int& offset) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int hh = 0, mm = 0, ss = 0;
  bool colon = tok == Tok::kISO8601ColonTZ || tok == Tok::kNumColonTZ ||
               tok == Tok::kISO8601ColonSecondsTZ || tok == Tok::kNumColonSecondsTZ;
  bool secs = tok == Tok::kISO8601SecondsTZ || tok == Tok::kNumSecondsTz ||
              tok == Tok::kISO8601ColonSecondsTZ || tok == Tok::kNumColonSecondsTZ;
  bool shortForm = tok == Tok::kISO8601ShortTZ || tok == Tok::kNumShortTZ;
  if (!getNum(s, 2, 2, hh)) return false;
  if (!shortForm) {
    if (colon) {
      if (s.empty() || s[0] != ':') return false;
      s.remove_prefix(1);
    }
    if (!getNum(s, 2, 2, mm)) return false;
  }
  if (secs) {
    if (colon) {
      if (s.empty() || s[0] != ':') return false;
      s.remove_prefix(1);
    }
    if (!getNum(s, 2, 2, ss)) return false;
  }
  // The sign covers the whole sum, so "-05:30" is -19800 and not -5 hours plus 30 minutes.
  offset = sign * (hh * 3600 + mm * 60 + ss);
  return true;
}

// Reads at most the given number of digits, or as many as there are when digits is 0. At least one
// is required.
bool parseFrac(std::string_view& s, int digits, int& nsec) {
  // s begins after the separator.
  int n = 0;
  int64_t v = 0;
  while (n < static_cast<int>(s.size()) && s[n] >= '0' && s[n] <= '9' &&
         (digits == 0 || n < digits)) {
    // Digits after the ninth are read but dropped, so longer fractions are truncated to the
    // nanosecond and v cannot overflow.
    if (n < 9) v = v * 10 + (s[n] - '0');
    n++;
  }
  if (n == 0) return false;
  // Scales a short fraction to nanoseconds: "25" becomes 250000000.
  for (int i = n; i < 9; i++) v *= 10;
  nsec = static_cast<int>(v);
  s.remove_prefix(n);
  return true;
}

}  // namespace

// Walks layout and text together, each token taking its part from the front of s. A zone in the
// text decides the result's zone; the zone argument serves when the text gives none.
Result<Time> ParseTime(std::string_view layout, std::string_view text, const Zone& zone) {
  auto fail = [&](std::string_view why) {
    return Fail(NewError("parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) +
                         "\": " + std::string(why)));
  };
  std::string_view s = text;
  // Fields the layout does not mention keep these values: midnight on January 1 of year 1.
  int year = 1, month = 1, day = 1, hour = 0, min = 0, sec = 0, nsec = 0, yday = -1;
  bool pm = false, pmSet = false, haveZone = false;
  int offset = 0;
  bool utcZ = false;
  size_t pos = 0;
  while (true) {
    Chunk ch = nextChunk(layout, pos);
    std::string_view lit = layout.substr(pos, ch.start - pos);
    // Literal text must match exactly, including case and spaces.
    if (!s.starts_with(lit))
      return fail("cannot parse \"" + std::string(s) + "\" as \"" + std::string(lit) + "\"");
    s.remove_prefix(lit.size());
    if (ch.tok == Tok::kNone) break;
    pos = ch.start + ch.len;
    bool ok = true;
    int idx = 0;
    switch (ch.tok) {
      case Tok::kYear:
        ok = getNum(s, 2, 2, year);
        // Two-digit years run from 1969 to 2068: 69 is 1969 and 68 is 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Tok::kLongYear:
        ok = s.size() >= 4 && getNum(s, 4, 4, year);
        break;
      case Tok::kMonth:
        ok = lookupName(s, kLongMonths, 3, idx);
        month = idx + 1;
        break;
      case Tok::kLongMonth:
        ok = lookupName(s, kLongMonths, 0, idx);
        month = idx + 1;
        break;
      case Tok::kNumMonth:
        ok = getNum(s, 1, 2, month) && month >= 1 && month <= 12;
        break;
      case Tok::kZeroMonth:
        ok = getNum(s, 2, 2, month) && month >= 1 && month <= 12;
        break;
      case Tok::kWeekDay:
        // The weekday must be a valid name, but it is not compared with the date.
        ok = lookupName(s, kLongDays, 3, idx);
        break;
      case Tok::kLongWeekDay:
        ok = lookupName(s, kLongDays, 0, idx);
        break;
      case Tok::kUnderDay:
        if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        ok = getNum(s, 1, 2, day);
        break;
      case Tok::kDay:
        ok = getNum(s, 1, 2, day);
        break;
      case Tok::kZeroDay:
        ok = getNum(s, 2, 2, day);
        break;
      case Tok::kZeroYearDay:
        ok = getNum(s, 3, 3, yday);
        break;
      case Tok::kHour:
        ok = getNum(s, 2, 2, hour) && hour < 24;
        break;
      case Tok::kHour12:
        ok = getNum(s, 1, 2, hour) && hour <= 12;
        break;
      case Tok::kZeroHour12:
        ok = getNum(s, 2, 2, hour) && hour <= 12;
        break;
      case Tok::kMinute:
        ok = getNum(s, 1, 2, min) && min < 60;
        break;
      case Tok::kZeroMinute:
        ok = getNum(s, 2, 2, min) && min < 60;
        break;
      case Tok::kSecond:
      case Tok::kZeroSecond: {
        ok = getNum(s, ch.tok == Tok::kSecond ? 1 : 2, 2, sec) && sec < 60;
        // A fraction in the text is accepted even when the layout has none.
        Chunk next = nextChunk(layout, pos);
        // A fraction token right after the seconds reads the fraction itself; taking it here would
        // leave that token nothing. Otherwise "12:30:45.25" is accepted for the layout "15:04:05",
        // with 250000000 nanoseconds.
        bool layoutFrac =
            next.start == pos && (next.tok == Tok::kFracSecond0 || next.tok == Tok::kFracSecond9);
        if (ok && !layoutFrac && s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' &&
            s[1] <= '9') {
          s.remove_prefix(1);
          ok = parseFrac(s, 0, nsec);
        }
        break;
      }
      case Tok::kPM:
      case Tok::kpm:
        // Either case of the marker serves for both tokens, but not a mixed one such as "Pm".
        if (s.size() >= 2 && (s.substr(0, 2) == "PM" || s.substr(0, 2) == "pm")) {
          pm = true;
        } else if (!(s.size() >= 2 && (s.substr(0, 2) == "AM" || s.substr(0, 2) == "am"))) {
          ok = false;
        }
        if (ok) s.remove_prefix(2);
        pmSet = true;
        break;
      case Tok::kISO8601TZ:
      case Tok::kISO8601ColonTZ:
      case Tok::kISO8601SecondsTZ:
      case Tok::kISO8601ShortTZ:
      case Tok::kISO8601ColonSecondsTZ:
        if (!s.empty() && s[0] == 'Z') {
          s.remove_prefix(1);
          utcZ = true;
          haveZone = true;
          break;
        }
        ok = parseOffset(s, ch.tok, offset);
        haveZone = ok;
        break;
      case Tok::kNumTZ:
      case Tok::kNumSecondsTz:
      case Tok::kNumShortTZ:
      case Tok::kNumColonTZ:
      case Tok::kNumColonSecondsTZ:
        ok = parseOffset(s, ch.tok, offset);
        haveZone = ok;
        break;
      case Tok::kTZ: {
        size_t n = 0;
        while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z'))) n++;
        if (n < 3) {
          ok = false;
          break;
        }
        // Of the abbreviations only UTC settles the zone here; others are passed over, and a
        // numeric offset elsewhere in the text still counts.
        if (s.substr(0, n) == "UTC") {
          utcZ = true;
          haveZone = true;
        }
        s.remove_prefix(n);
        break;
      }
      case Tok::kFracSecond0:
      case Tok::kFracSecond9:
        // The separator must be the layout's own, a dot or a comma. If it is missing, s stays
        // untouched for the next literal.
        if (s.empty() || s[0] != ch.sep) {
          ok = ch.tok == Tok::kFracSecond9;  // the 9 form may be absent
          break;
        }
        s.remove_prefix(1);
        ok = parseFrac(s, ch.tok == Tok::kFracSecond0 ? ch.digits : 0, nsec);
        break;
      case Tok::kNone:
        break;
    }
    if (!ok) return fail("cannot parse \"" + std::string(s) + "\"");
  }
  if (!s.empty()) return fail("extra text: \"" + std::string(s) + "\"");
  // Applied after the loop because a layout may put the marker before the hour. 12 AM becomes 0,
  // 12 PM stays 12 and 1 PM becomes 13.
  if (pmSet) {
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  if (yday >= 0) {
    month = 1;
    day = yday;
  }
  if (day < 1 || day > 31) return fail("day out of range");
  if (utcZ) return Time::Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
  if (haveZone) {
    // The instant has to be known before the local zone can be asked for its offset then. When the
    // two agree, the time is returned as local and so prints the zone's name; if not, it keeps the
    // fixed offset from the text.
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Zone::Fixed(offset));
    if (Zone::Local().OffsetAt(t.UnixSec()) == offset) return t.Local();
    return t;
  }
  return Time::Date(year, month, day, hour, min, sec, nsec, zone);
}

Result<Time> ParseRFC3339(std::string_view text) { return ParseTime(kRFC3339, text); }

}  // namespace tw::base

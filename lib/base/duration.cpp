/*
 * Turns durations into compact text and back. Formatting fills a buffer from its right end,
 * smallest unit first, with each helper returning the new start index. Parsing goes left to right,
 * one number and unit per turn, and sums in 128 bits so the range is checked before narrowing to
 * 64.
 */
#include "base/duration.h"

namespace tw::base {

namespace {

// Writes the fraction of v / 10^prec into the tail of buf (ending at w),
// without trailing zeros and without the point when the fraction is zero.
// Returns the new start and v / 10^prec.
std::pair<int, uint64_t> fmtFrac(char* buf, int w, uint64_t v, int prec) {
  // Stays false while only trailing zeros have been seen. For v = 1500 and prec = 3, two zeros are
  // skipped, then 5 and the point are written and 1 is returned as the whole part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int fmtInt(char* buf, int w, uint64_t v) {
  // Zero needs its own case, since the loop below would write no digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  // The longest text, that of Duration::Min(), takes 25 bytes.
  char buf[40];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negating the unsigned value is well defined even for the minimum, where it gives 2^63.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, u2] = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w2, u2);
  } else {
    buf[--w] = 's';
    auto [w2, u2] = fmtFrac(buf, w, u, 9);
    // For 3723.5 seconds, u2 is 3723: this writes 3, leaves 62 minutes, then writes 2 and 1 for
    // "1h2m3.5s".
    w = fmtInt(buf, w2, u2 % 60);
    u = u2 / 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail(NewError("time: invalid duration \"" + orig + "\"")); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  // Accumulate in unsigned nanoseconds with overflow checks.
  unsigned __int128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before multiplying, so that whole * 10 plus a digit cannot wrap.
      if (whole > (UINT64_MAX - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        digits = true;
        // Fraction digits after the eighteenth are consumed but ignored, which keeps frac and
        // scale within 64 bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60000000000ULL;
    else if (unit == "h")
      mult = 3600000000000ULL;
    else if (unit.empty())
      return Fail(NewError("time: missing unit in duration \"" + orig + "\""));
    else
      return Fail(NewError("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                           orig + "\""));
    total += static_cast<unsigned __int128>(whole) * mult;
    // For "1.5h", whole adds 3600e9 and the fraction adds 5 * 3600e9 / 10 = 1800e9. Anything below
    // a nanosecond is cut off.
    total += static_cast<unsigned __int128>(frac) * mult / scale;
    // A negative value may reach 2^63, one more than a positive one.
    if (total > static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0)) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(-total));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace tw::base

// Duration: a signed span of nanoseconds with the compact text form used in
// every log and error text ("1h2m3.5s", "150ms", "0s"). A plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::base {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration Max() { return Duration(std::numeric_limits<int64_t>::max()); }
  static constexpr Duration Min() { return Duration(std::numeric_limits<int64_t>::min()); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Whole seconds, truncated towards zero.
  constexpr int64_t WholeSeconds() const { return ns_ / 1000000000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr double Minutes() const { return static_cast<double>(ns_) / 60e9; }
  constexpr double Hours() const { return static_cast<double>(ns_) / 3600e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // The compact form: "1h2m3.5s", "2m0s", "1.5s", "150ms", "1.5ms", "2µs", "0s".
  std::string String() const;

  // Arithmetic saturates at the ends of the range instead of wrapping.
  constexpr Duration operator+(Duration o) const {
    int64_t r;
    if (__builtin_add_overflow(ns_, o.ns_, &r)) return o.ns_ > 0 ? Max() : Min();
    return Duration(r);
  }
  constexpr Duration operator-(Duration o) const {
    int64_t r;
    if (__builtin_sub_overflow(ns_, o.ns_, &r)) return o.ns_ < 0 ? Max() : Min();
    return Duration(r);
  }
  constexpr Duration operator-() const { return ns_ == Min().ns_ ? Max() : Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const {
    int64_t r;
    if (__builtin_mul_overflow(ns_, k, &r)) return (ns_ < 0) != (k < 0) ? Min() : Max();
    return Duration(r);
  }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  Duration& operator+=(Duration o) { return *this = *this + o; }
  Duration& operator-=(Duration o) { return *this = *this - o; }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * kSecond.Nanoseconds()};
inline constexpr Duration kHour{60 * kMinute.Nanoseconds()};

constexpr Duration Milliseconds(int64_t n) { return kMillisecond * n; }
constexpr Duration Seconds(int64_t n) { return kSecond * n; }
constexpr Duration Minutes(int64_t n) { return kMinute * n; }
constexpr Duration Hours(int64_t n) { return kHour * n; }

// Parses a signed sequence of decimal numbers with optional fraction and a
// unit each ("300ms", "-1.5h", "2h45m"); units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace tw::base

// Real-time bounds of tests. A build that slows every thread down several
// times (the ThreadSanitizer run sets TW_TIME_SCALE) stretches them by its
// factor, so a bound that holds in the usual build holds there too. Included
// by tests only.
#pragma once

#include <cstdlib>

#include "base/duration.h"

namespace tw::base::testing {

// TW_TIME_SCALE as a whole number of at least 1; 1 when unset or not one.
inline int64_t TimeScale() {
  static const int64_t scale = [] {
    const char* s = std::getenv("TW_TIME_SCALE");
    const long v = s != nullptr ? std::strtol(s, nullptr, 10) : 1;
    return v >= 1 ? static_cast<int64_t>(v) : int64_t{1};
  }();
  return scale;
}

// A real-time bound of a test: d, stretched by TimeScale().
inline Duration Scaled(Duration d) { return d * TimeScale(); }

}  // namespace tw::base::testing

// The pprof profile format that profile viewers open: a gzip-compressed
// Profile message. The encoder symbolises the return addresses of this
// process itself (functions must be exported, as the program's are, to be
// named; others are written as bare addresses). Stateless; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::tarnwick {

struct pprofValueType {
  std::string type;  // "contentions", "delay"
  std::string unit;  // "count", "nanoseconds"
};

struct pprofSample {
  std::vector<uintptr_t> stack;  // return addresses, innermost first
  std::vector<int64_t> values;   // one per sample type
};

struct pprofProfile {
  std::vector<pprofValueType> sampleTypes;
  std::vector<pprofSample> samples;
  pprofValueType periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;      // when the profile was taken, since 1970
  int64_t durationNanos = 0;  // how long it covers
};

// The gzip-compressed Profile message of p.
base::Result<std::string> encodePprof(const pprofProfile& p);

// Creates (or truncates) path and writes data into it.
base::Error writeProfileFile(const std::string& path, std::string_view data);

}  // namespace tw::tarnwick

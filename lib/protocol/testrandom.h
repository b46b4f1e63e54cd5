// Tests only: random field values for the codec tests, from a fixed seed,
// with the values codecs get wrong made likely (zero, the largest number,
// short varints, empty texts and bytes). The protocol's and the database's
// oracle tests build their records from these. One thread per instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/vector.h"

namespace tw::protocol::testing {

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  bool coin() { return rng_() & 1; }
  size_t count(size_t max) { return rng_() % (max + 1); }
  uint64_t u64() {
    switch (rng_() % 5) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<uint64_t>::max();
      case 2:
        return rng_() % 300;
      default:
        return rng_();
    }
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  int32_t i32() { return static_cast<int32_t>(u64()); }
  uint32_t u32() { return static_cast<uint32_t>(u64()); }
  uint8_t byte() { return static_cast<uint8_t>(rng_()); }
  // Mostly one of the n values of the table, sometimes outside it.
  template <typename E>
  E enumeration(int32_t n) {
    return static_cast<E>(rng_() % 8 == 0 ? i32() : static_cast<int32_t>(rng_() % n));
  }
  // Valid UTF-8 only: libprotobuf insists on it in proto3 texts, though our
  // codec does not care.
  std::string text() {
    static const std::string pieces[] = {"a", "/", "é", "文件", " ", "x.y", "0"};
    std::string s;
    for (size_t n = count(6); n > 0; n--) s += pieces[rng_() % std::size(pieces)];
    return s;
  }
  std::vector<uint8_t> bytes(size_t most = 40) {
    std::vector<uint8_t> b(count(most));
    for (auto& c : b) c = byte();
    return b;
  }
  Vector vector() {
    Vector v;
    for (size_t n = count(3); n > 0; n--) v.Counters.push_back(Counter{ShortID{u64()}, u64()});
    return v;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace tw::protocol::testing

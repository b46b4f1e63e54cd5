// Version vectors: per device, how many changes it made to a file. Records
// compare their vectors to find which supersedes the other or whether they
// conflict. A Vector is a plain value; operations return the vector to keep.
// The encoding is part of what a file signature covers, so it is byte-exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/deviceid.h"
#include "protocol/record.h"

namespace tw::protocol {

// One device's counter in a version vector.
struct Counter {
  ShortID ID;
  uint64_t Value = 0;

  TW_RECORD_CODEC(Counter);
};

// Result of comparing a vector (the receiver) with another.
enum class Ordering : int {
  Equal = 0,
  Greater = 1,            // ahead for some device, behind for none
  Lesser = 2,             // behind for some device, ahead for none
  ConcurrentLesser = 3,   // both; the first difference found had it behind
  ConcurrentGreater = 4,  // both; the first difference found had it ahead
};

struct Vector {
  // Sorted by ID ascending with at most one counter per ID (as the
  // operations keep it; a decoded vector holds what arrived). A missing
  // counter counts as 0.
  std::vector<protocol::Counter> Counters;

  // Adds 1 to the device's counter, which stays at its maximum once there
  // (the result then equals this vector); a new counter starts at 1.
  Vector Update(ShortID id) const;
  // The sorted union, taking the larger value for IDs in both.
  Vector Merge(const Vector& other) const;
  Vector Copy() const { return *this; }
  Ordering Compare(const Vector& other) const;
  bool Equal(const Vector& other) const { return Compare(other) == Ordering::Equal; }
  bool LesserEqual(const Vector& other) const;
  bool GreaterEqual(const Vector& other) const;
  bool Concurrent(const Vector& other) const;
  // The device's counter value, 0 when it has none.
  uint64_t Counter(ShortID id) const;
  // Only that device's counter (empty when it has none).
  Vector DropOthers(ShortID id) const;

  // Unmarshal appends the counters in the order received; it neither sorts
  // nor joins.
  TW_RECORD_CODEC(Vector);
};

}  // namespace tw::protocol

TW_FORMAT_AS_STRING(tw::protocol::Vector);

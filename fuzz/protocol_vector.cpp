// Version vectors decide which of two file records supersedes the other, so
// their operations must keep their algebra whatever counters peers send:
// merge is commutative and idempotent and gives a vector at least as new as
// both; compare is antisymmetric; update moves the vector ahead (a counter
// at its maximum stays there, never wrapping to an older vector); the
// encoding reads back to the same counters.
//
// Input: a count byte n, then counters of three bytes each (ID, value, and a
// byte that pushes the value to the top of its range), the first n%16 for
// vector a, the rest for b; the last byte names the device to update.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "protocol/vector.h"

using namespace tw::protocol;

namespace {

// The operations keep vectors sorted by ID with one counter each; a decoded
// vector may hold anything, so only sorted ones are checked.
Vector sorted(Vector v) {
  std::stable_sort(v.Counters.begin(), v.Counters.end(),
                   [](const Counter& x, const Counter& y) { return x.ID < y.ID; });
  Vector out;
  for (const Counter& c : v.Counters) {
    if (!out.Counters.empty() && out.Counters.back().ID == c.ID) {
      out.Counters.back().Value = std::max(out.Counters.back().Value, c.Value);
    } else {
      out.Counters.push_back(c);
    }
  }
  return out;
}

Ordering mirror(Ordering o) {
  switch (o) {
    case Ordering::Greater:
      return Ordering::Lesser;
    case Ordering::Lesser:
      return Ordering::Greater;
    case Ordering::ConcurrentLesser:
      return Ordering::ConcurrentGreater;
    case Ordering::ConcurrentGreater:
      return Ordering::ConcurrentLesser;
    case Ordering::Equal:
      break;
  }
  return Ordering::Equal;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void roundTrips(const Vector& v) {
  auto bytes = v.Marshal();
  check(bytes.has_value() && bytes->size() == v.ProtoSize());
  Vector back;
  check(!back.Unmarshal(*bytes));
  check(back == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n = data[0] % 16;
  Vector a, b;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    Counter c{ShortID{data[i] % 16u}, data[i + 1]};
    if (data[i + 2] & 1) c.Value = std::numeric_limits<uint64_t>::max() - c.Value;
    ((i - 1) / 3 < n ? a : b).Counters.push_back(c);
  }
  a = sorted(a);
  b = sorted(b);
  const ShortID id{data[size - 1] % 16u};

  const Ordering ab = a.Compare(b);
  check(b.Compare(a) == mirror(ab));
  check(a.Compare(a) == Ordering::Equal);
  check(a.Equal(b) == (ab == Ordering::Equal));
  check(a.Concurrent(b) == b.Concurrent(a));

  const Vector m = a.Merge(b);
  check(m == b.Merge(a));
  check(m == sorted(m));
  check(a.Merge(a) == a);
  check(m.Merge(a) == m && m.Merge(b) == m);
  check(m.GreaterEqual(a) && m.GreaterEqual(b));
  for (const Counter& c : m.Counters) check(c.Value == std::max(a.Counter(c.ID), b.Counter(c.ID)));

  // A counter at the top of its range stays there; any other moves ahead.
  const Vector u = a.Update(id);
  check(u == sorted(u));
  check(u.DropOthers(id).Counter(id) == u.Counter(id));
  if (a.Counter(id) != std::numeric_limits<uint64_t>::max()) {
    check(u.Compare(a) == Ordering::Greater);
    check(u.Counter(id) == a.Counter(id) + 1);
  } else {
    check(u == a);
  }
  roundTrips(a);
  roundTrips(m);
  return 0;
}

/*
 * Computes on version vectors by walking counter lists sorted by ID. Update and Merge work on a
 * copy and keep that order, and Compare needs it to pair up counters in one pass. The predicates
 * only interpret Compare's result, so a change there reaches them too. Nothing here checks or
 * restores the order.
 */
#include "protocol/vector.h"

#include <algorithm>
#include <limits>

namespace tw::protocol {

Vector Vector::Update(ShortID id) const {
  Vector v = *this;
  // Stops at the counter for id or at the first larger ID, where a new one must go to keep the
  // list sorted: with IDs 1 and 3, updating 2 inserts before 3.
  auto it = std::find_if(v.Counters.begin(), v.Counters.end(),
                         [&](const protocol::Counter& c) { return c.ID >= id; });
  if (it != v.Counters.end() && it->ID == id) {
    // A counter at the top of its range stays there: wrapping to 0 would
    // make the updated vector older than the one it replaces.
    if (it->Value != std::numeric_limits<uint64_t>::max()) it->Value++;
  } else {
    v.Counters.insert(it, protocol::Counter{id, 1});
  }
  return v;
}

Vector Vector::Merge(const Vector& other) const {
  Vector v = *this;
  auto& a = v.Counters;
  const auto& b = other.Counters;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // After the insert a[i] equals b[j], so the test below matches and moves j on. Merging {2:2,
    // 3:5} into {1:3, 3:1} gives {1:3, 2:2, 3:5}.
    if (b[j].ID < a[i].ID) a.insert(a.begin() + static_cast<ptrdiff_t>(i), b[j]);
    if (a[i].ID == b[j].ID) {
      a[i].Value = std::max(a[i].Value, b[j].Value);
      j++;
    }
    i++;
  }
  // What remains of b has larger IDs than all of a, so appending keeps the order.
  a.insert(a.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
  return v;
}

// One merge walk over both sorted lists; a counter missing on one side
// counts as 0 there.
Ordering Vector::Compare(const Vector& other) const {
  const auto& a = Counters;
  const auto& b = other.Counters;
  size_t i = 0, j = 0;
  Ordering result = Ordering::Equal;
  while (i < a.size() || j < b.size()) {
    const bool hasA = i < a.size(), hasB = j < b.size();
    bool ahead = false, behind = false;
    if (hasA && hasB && a[i].ID == b[j].ID) {
      ahead = a[i].Value > b[j].Value;
      behind = a[i].Value < b[j].Value;
    } else if (hasA && (!hasB || a[i].ID < b[j].ID)) {
      ahead = a[i].Value != 0;
    } else {
      behind = b[j].Value != 0;
    }
    if (ahead) {
      // Differences in both directions settle the answer, so the walk can stop early.
      if (result == Ordering::Lesser) return Ordering::ConcurrentLesser;
      result = Ordering::Greater;
    } else if (behind) {
      if (result == Ordering::Greater) return Ordering::ConcurrentGreater;
      result = Ordering::Lesser;
    }
    // Both flags are computed before either index moves, because both conditions read a[i] and
    // b[j]. Equal IDs advance both sides.
    const bool advanceA = hasA && (!hasB || a[i].ID <= b[j].ID);
    const bool advanceB = hasB && (!hasA || b[j].ID <= a[i].ID);
    if (advanceA) i++;
    if (advanceB) j++;
  }
  return result;
}

bool Vector::LesserEqual(const Vector& other) const {
  auto o = Compare(other);
  return o == Ordering::Equal || o == Ordering::Lesser;
}

bool Vector::GreaterEqual(const Vector& other) const {
  auto o = Compare(other);
  return o == Ordering::Equal || o == Ordering::Greater;
}

bool Vector::Concurrent(const Vector& other) const {
  auto o = Compare(other);
  return o == Ordering::ConcurrentLesser || o == Ordering::ConcurrentGreater;
}

uint64_t Vector::Counter(ShortID id) const {
  for (const auto& c : Counters) {
    if (c.ID == id) return c.Value;
  }
  return 0;
}

Vector Vector::DropOthers(ShortID id) const {
  for (const auto& c : Counters) {
    if (c.ID == id) return Vector{{c}};
  }
  return Vector{};
}

}  // namespace tw::protocol

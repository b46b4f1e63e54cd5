/*
 * Checks version vector operations on small hand-written vectors. Compare is run through a table
 * of orderings first, and the predicates built on it are then tried on a few of the same shapes.
 * The tests for Update, Merge and DropOthers compare results with the member-wise ==, which also
 * notices counter order and stored zeros that Compare would treat as no difference.
 */
#include "protocol/vector.h"

#include <gtest/gtest.h>

#include <limits>

#include "protocol/testprint.h"

namespace tw::protocol {
namespace {

// Device IDs in ascending order.
constexpr ShortID X{1}, Y{2}, Z{3};
constexpr ShortID kHigh{0xFFFFFFFFFFFFFFFF};  // sorts last: unsigned comparison

// Keeps the counters exactly as listed, without sorting, so cases must give IDs in ascending
// order.
Vector vec(std::initializer_list<Counter> cs) { return Vector{std::vector<Counter>(cs)}; }

// Turns an ordering into its number, so a failed check prints 3 for ConcurrentLesser, for example.
std::string show(Ordering o) { return std::to_string(static_cast<int>(o)); }

// Covers stored zeros against missing counters, differences at the front and at the tail, and both
// concurrent results. {X:2} against {Y:1} is ConcurrentGreater because X, the lower ID, is met
// first and is ahead.
TEST(Vector, CompareGivesEveryOrdering) {
  struct Case {
    Vector a, b;
    Ordering want;
  } cases[] = {
      {vec({}), vec({}), Ordering::Equal},
      {vec({{X, 1}}), vec({}), Ordering::Greater},
      {vec({}), vec({{X, 1}}), Ordering::Lesser},
      {vec({{X, 0}}), vec({}), Ordering::Equal},
      {vec({}), vec({{Y, 0}}), Ordering::Equal},
      {vec({{X, 1}, {Y, 2}}), vec({{X, 1}, {Y, 2}}), Ordering::Equal},
      {vec({{X, 2}, {Y, 1}}), vec({{X, 1}, {Y, 1}}), Ordering::Greater},
      {vec({{X, 1}, {Y, 1}}), vec({{X, 1}, {Y, 2}}), Ordering::Lesser},
      {vec({{X, 2}, {Y, 1}}), vec({{X, 1}, {Y, 2}}), Ordering::ConcurrentGreater},
      {vec({{X, 1}, {Y, 2}}), vec({{X, 2}, {Y, 1}}), Ordering::ConcurrentLesser},
      {vec({{X, 2}}), vec({{Y, 1}}), Ordering::ConcurrentGreater},
      {vec({{Y, 1}}), vec({{X, 2}}), Ordering::ConcurrentLesser},
      {vec({{X, 1}, {kHigh, 1}}), vec({{X, 1}}), Ordering::Greater},
      {vec({{X, 1}}), vec({{X, 1}, {kHigh, 5}}), Ordering::Lesser},
      {vec({{X, 1}, {Y, 3}, {Z, 1}}), vec({{X, 1}, {Y, 3}, {Z, 2}}), Ordering::Lesser},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.a.Compare(c.b)), show(c.want)) << c.a.String() << " vs " << c.b.String();
  }
}

TEST(Vector, PredicatesFollowCompare) {
  auto a = vec({{X, 2}, {Y, 1}}), b = vec({{X, 1}, {Y, 2}}), c = vec({{X, 1}});
  EXPECT_TRUE(a.Concurrent(b));
  EXPECT_TRUE(b.Concurrent(a));
  EXPECT_FALSE(a.Concurrent(c));
  EXPECT_TRUE(c.LesserEqual(a));
  EXPECT_TRUE(c.LesserEqual(c));
  EXPECT_FALSE(a.LesserEqual(c));
  EXPECT_TRUE(a.GreaterEqual(c));
  EXPECT_FALSE(a.GreaterEqual(b));
  // Equal goes through Compare, so a stored 0 matches an empty vector; == would tell the two
  // apart.
  EXPECT_TRUE(vec({{X, 0}}).Equal(vec({})));
}

// Covers the insert into an empty list, in the middle and at the end, plus the increment of an
// existing counter.
TEST(Vector, UpdateKeepsCountersSorted) {
  Vector v;
  v = v.Update(X);
  EXPECT_EQ(v, vec({{X, 1}}));
  v = vec({{X, 1}, {Z, 4}}).Update(Y);
  EXPECT_EQ(v, vec({{X, 1}, {Y, 1}, {Z, 4}}));
  v = v.Update(Y);
  EXPECT_EQ(v, vec({{X, 1}, {Y, 2}, {Z, 4}}));
  v = v.Update(kHigh);
  EXPECT_EQ(v, vec({{X, 1}, {Y, 2}, {Z, 4}, {kHigh, 1}}));
}

// A peer may send a counter at the top of its range; updating it must never
// give a vector that reads as older than the one it replaces.
TEST(Vector, UpdateOfACounterAtItsMaximumStaysThere) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Vector in;
    ShortID id;
    Vector want;
  } cases[] = {
      {vec({{X, kMax}}), X, vec({{X, kMax}})},
      {vec({{X, 1}, {Y, kMax}, {Z, 4}}), Y, vec({{X, 1}, {Y, kMax}, {Z, 4}})},
      {vec({{X, kMax - 1}}), X, vec({{X, kMax}})},
      {vec({{X, kMax}}), Y, vec({{X, kMax}, {Y, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.String());
    const Vector u = c.in.Update(c.id);
    EXPECT_EQ(u, c.want);
    // Holds at the maximum too, where the result equals the input; a counter wrapped to 0 would
    // compare as Lesser.
    EXPECT_TRUE(u.GreaterEqual(c.in));
  }
}

// X and Y are each on one side only and Z is on both, so the merge has to keep, insert and take
// the maximum. With an empty receiver the whole result comes from the final append.
TEST(Vector, MergeTakesTheLargerValueInEitherOrder) {
  auto a = vec({{X, 3}, {Z, 1}}), b = vec({{Y, 2}, {Z, 5}});
  auto want = vec({{X, 3}, {Y, 2}, {Z, 5}});
  EXPECT_EQ(a.Merge(b), want);
  EXPECT_EQ(b.Merge(a), want);
  EXPECT_EQ(vec({}).Merge(a), a);
  EXPECT_EQ(a.Merge(vec({})), a);
  EXPECT_EQ(a, vec({{X, 3}, {Z, 1}})) << "the receiver is not changed";
}

// Y has no counter here, so Counter gives 0 and DropOthers gives an empty vector, not one holding
// Y with 0.
TEST(Vector, CounterAndDropOthers) {
  auto v = vec({{X, 3}, {Z, 1}});
  EXPECT_EQ(v.Counter(Z), 1u);
  EXPECT_EQ(v.Counter(Y), 0u);
  EXPECT_EQ(v.DropOthers(X), vec({{X, 3}}));
  EXPECT_EQ(v.DropOthers(Y), vec({}));
}

}  // namespace
}  // namespace tw::protocol

/*
 * Checks the pull queue through its public calls, comparing the two lists that Jobs returns with
 * the expected ones. A table covers moving, popping, finishing and sorting, each row on a fresh
 * queue. Two further tests show that a returned snapshot does not follow later changes, and that
 * Shuffle makes exactly the swaps its generator dictates.
 */
#include "model/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tw::model {
namespace {

using Names = std::vector<std::string>;

base::Time at(int64_t sec, int64_t nsec) { return base::Time::Unix(sec, nsec); }

TEST(jobQueue, Operations) {
  struct Row {
    std::string name;
    // Kept apart from act so that one way of filling can serve several rows, as timed does for
    // both time sorts.
    std::function<void(jobQueue&)> fill;  // pushes and pops
    std::function<void(jobQueue&)> act;
    JobLists want;
  };
  auto push = [](Names names) {
    return [names](jobQueue& q) {
      for (const auto& n : names) q.Push(n, 0, {});
    };
  };
  // Names each entry after its size, so the order of names in the result shows the order of sizes.
  auto sized = [](std::vector<int64_t> sizes) {
    return [sizes](jobQueue& q) {
      for (auto s : sizes) q.Push(std::to_string(s), s, {});
    };
  };
  // Pushed out of order, with times chosen so that one field alone is not enough: b and c share
  // second 100 and differ by 2 ns, while a has the most nanoseconds but the earliest second.
  auto timed = [](jobQueue& q) {
    q.Push("b", 0, at(100, 5));
    q.Push("d", 0, at(101, 0));
    q.Push("a", 0, at(99, 999999999));
    q.Push("c", 0, at(100, 7));
  };
  auto nothing = [](jobQueue&) {};
  const Row rows[] = {
      {"bring c to the front",
       push({"a", "b", "c", "d"}),
       [](jobQueue& q) { q.BringToFront("c"); },
       {{}, {"c", "a", "b", "d"}}},
      {"bring the head to the front",
       push({"c", "a"}),
       [](jobQueue& q) { q.BringToFront("c"); },
       {{}, {"c", "a"}}},
      {"bring an absent name to the front",
       push({"a", "b"}),
       [](jobQueue& q) { q.BringToFront("x"); },
       {{}, {"a", "b"}}},
      {"only the first of two equal names moves",
       push({"a", "c", "b", "c"}),
       [](jobQueue& q) { q.BringToFront("c"); },
       {{}, {"c", "a", "b", "c"}}},
      {"pop twice",
       push({"a", "b", "c"}),
       [](jobQueue& q) {
         EXPECT_EQ(q.Pop(), "a");
         EXPECT_EQ(q.Pop(), "b");
       },
       {{"a", "b"}, {"c"}}},
      {"done removes from progress",
       push({"a", "b", "c"}),
       [](jobQueue& q) {
         (void)q.Pop();
         (void)q.Pop();
         q.Done("a");
       },
       {{"b"}, {"c"}}},
      {"done of an absent name",
       push({"a"}),
       [](jobQueue& q) {
         (void)q.Pop();
         q.Done("x");
         q.Done("a");
         q.Done("a");
       },
       {{}, {}}},
      {"done of a name twice in progress removes the first",
       push({"a", "b", "a"}),
       [](jobQueue& q) {
         // Progress becomes a, b, a; Done then takes the front one and leaves b, a.
         for (int i = 0; i < 3; i++) (void)q.Pop();
         q.Done("a");
       },
       {{"b", "a"}, {}}},
      {"pop on empty",
       nothing,
       [](jobQueue& q) {
         // Pushed and popped first so that the failing Pop also has an in-progress list it must
         // leave alone.
         q.Push("a", 0, {});
         (void)q.Pop();
         EXPECT_EQ(q.Pop(), std::nullopt);
       },
       {{"a"}, {}}},
      {"smallest first",
       sized({5, 1, 3}),
       [](jobQueue& q) { q.SortSmallestFirst(); },
       {{}, {"1", "3", "5"}}},
      {"largest first",
       sized({5, 1, 3}),
       [](jobQueue& q) { q.SortLargestFirst(); },
       {{}, {"5", "3", "1"}}},
      {"negative sizes sort as signed",
       sized({0, -2, 7}),
       [](jobQueue& q) { q.SortSmallestFirst(); },
       {{}, {"-2", "0", "7"}}},
      {"oldest first, seconds then nanoseconds",
       timed,
       [](jobQueue& q) { q.SortOldestFirst(); },
       {{}, {"a", "b", "c", "d"}}},
      {"newest first", timed, [](jobQueue& q) { q.SortNewestFirst(); }, {{}, {"d", "c", "b", "a"}}},
      {"shuffle of nothing", nothing, [](jobQueue& q) { q.Shuffle(); }, {{}, {}}},
      {"shuffle of one", push({"a"}), [](jobQueue& q) { q.Shuffle(); }, {{}, {"a"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    jobQueue q;
    row.fill(q);
    row.act(q);
    EXPECT_EQ(q.Jobs(), row.want);
  }
}

TEST(jobQueue, JobsReturnsCopies) {
  jobQueue q;
  q.Push("a", 1, {});
  q.Push("b", 2, {});
  (void)q.Pop();
  // Taken with a in progress and b queued; the three calls below change both lists of the queue.
  JobLists before = q.Jobs();
  q.Push("c", 3, {});
  q.Done("a");
  q.BringToFront("c");
  EXPECT_EQ(before, (JobLists{{"a"}, {"b"}}));
  // Done emptied the progress list, and c, pushed behind b, was brought ahead of it.
  EXPECT_EQ(q.Jobs(), (JobLists{{}, {"c", "b"}}));
}

TEST(jobQueue, ShuffleIsOnePassOfSwapsWithTheGivenGenerator) {
  // The queue's pass, replayed with a generator of the same seed: position
  // i swaps with a draw over the whole list.
  rand::PseudoRandom rng(17), replay(17);
  jobQueue q(rng);
  Names want;
  for (int i = 0; i < 20; i++) {
    q.Push("f" + std::to_string(i), i, {});
    want.push_back("f" + std::to_string(i));
  }
  // Must make the same draws in the same order as Shuffle, one per position with bound 20; an
  // extra or missing draw would put the two generators out of step.
  for (size_t i = 0; i < want.size(); i++) {
    std::swap(want[i], want[static_cast<size_t>(replay.Int63n(20))]);
  }
  q.Shuffle();
  Names pushed;
  for (int i = 0; i < 20; i++) pushed.push_back("f" + std::to_string(i));
  auto got = q.Jobs().Queued;
  EXPECT_EQ(got, want);
  // Guards against a Shuffle that does nothing; the fixed seed makes the outcome the same on each
  // run.
  EXPECT_NE(got, pushed);
  // Both sides sort as strings, f10 before f2, which is enough for comparing contents.
  std::sort(got.begin(), got.end());
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(got, pushed);  // nothing lost or doubled
}

}  // namespace
}  // namespace tw::model

// SelectFair: a ready case chosen at random, never a starved one.
#include "base/select.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace tw::base {
namespace {

// A seeded xorshift chooser; the test's own, so base tests need nothing
// above base.
class SeededChooser : public Chooser {
 public:
  explicit SeededChooser(uint64_t seed) : s_(seed | 1) {}
  uint64_t Below(uint64_t n) override {
    calls++;
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_ % n;
  }
  int calls = 0;

 private:
  uint64_t s_;
};

// Always answers the same value (bounded), to show that the choice only
// orders the attempts and never picks a case that is not ready.
class FixedChooser : public Chooser {
 public:
  explicit FixedChooser(uint64_t v) : v_(v) {}
  uint64_t Below(uint64_t n) override { return v_ % n; }

 private:
  uint64_t v_;
};

// A case that is always ready and completes without effect: a closed
// channel's receive.
struct AlwaysReady {
  AlwaysReady() { ch.Close(); }
  Chan<int> ch{1};
  Case On() { return ch.OnRecv(); }
};

TEST(SelectFair, EveryReadyCaseIsTakenAboutEquallyOften) {
  // Cases 1, 3 and 4 stay ready; 0 and 2 never are. Select (first ready
  // wins) would always answer 1.
  AlwaysReady a, b, c;
  const Case never{};
  const Case cases[] = {never, a.On(), never, b.On(), c.On()};
  EXPECT_EQ(SelectCases(cases, 5), 1);

  for (uint64_t seed : {1u, 7u, 42u, 1234567u}) {
    SCOPED_TRACE(seed);
    SeededChooser choose(seed);
    std::array<int, 5> counts{};
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; i++) counts[SelectFairCases(cases, 5, choose)]++;
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[2], 0);
    for (int i : {1, 3, 4}) {
      EXPECT_GT(counts[i], kRounds / 3 - 200) << "case " << i;
      EXPECT_LT(counts[i], kRounds / 3 + 200) << "case " << i;
    }
  }
}

TEST(SelectFair, OnlyTheChosenCaseCompletes) {
  Chan<int> x(1), y(1);
  ASSERT_TRUE(x.TrySend(10));
  ASSERT_TRUE(y.TrySend(20));
  int gotX = 0, gotY = 0;
  SeededChooser choose(3);
  int hit = SelectFair(choose, x.OnRecv(&gotX), y.OnRecv(&gotY));
  ASSERT_TRUE(hit == 0 || hit == 1);
  // The other channel still holds its value.
  EXPECT_EQ(x.Len() + y.Len(), 1u);
  EXPECT_EQ(hit == 0 ? gotX : gotY, hit == 0 ? 10 : 20);
  EXPECT_EQ(hit == 0 ? gotY : gotX, 0);
}

TEST(SelectFair, TheOnlyReadyCaseWinsWhateverTheChoice) {
  for (uint64_t v : {0u, 1u, 2u, 5u, 99u}) {
    SCOPED_TRACE(v);
    FixedChooser choose(v);
    Chan<int> idle(1), ready(1);
    ASSERT_TRUE(ready.TrySend(7));
    int got = 0;
    EXPECT_EQ(SelectFair(choose, idle.OnRecv(), Case{}, ready.OnRecv(&got), idle.OnRecv()), 2);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(TrySelectFairCases(nullptr, 0, choose), -1);
  }
}

TEST(SelectFair, TryAnswersMinusOneWhenNothingIsReady) {
  SeededChooser choose(9);
  Chan<int> a(1), b(0);
  const Case cases[] = {a.OnRecv(), b.OnRecv(), Case{}};
  EXPECT_EQ(TrySelectFairCases(cases, 3, choose), -1);
}

TEST(SelectFair, SleepsUntilACaseBecomesReady) {
  SeededChooser choose(5);
  Chan<int> quiet(0), handOver(0);
  std::thread sender([&] { EXPECT_FALSE(handOver.Send(42)); });
  int got = 0;
  EXPECT_EQ(SelectFair(choose, quiet.OnRecv(), handOver.OnRecv(&got)), 1);
  EXPECT_EQ(got, 42);
  sender.join();
}

TEST(SelectFair, AHandOverSendCompletesOnlyWhenAReceiverTakesIt) {
  // Two hand-over sends wait together; the receiver takes exactly one value
  // and the other stays with its sender.
  SeededChooser choose(13);
  Chan<int> a(0), b(0);
  int va = 1, vb = 2;
  int hit = -1;
  std::thread sender([&] { hit = SelectFair(choose, a.OnSend(&va), b.OnSend(&vb)); });
  auto got = b.Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(hit, 1);
  EXPECT_EQ(va, 1);  // withdrawn, not lost
  EXPECT_FALSE(a.TryRecv().has_value());
}

TEST(SelectFair, ManyCasesBeyondTheStackOrderStillWork) {
  // More cases than the fair select orders on its stack.
  std::vector<std::unique_ptr<AlwaysReady>> ready;
  std::vector<Case> cases;
  for (int i = 0; i < 40; i++) {
    if (i % 10 == 9) {
      ready.push_back(std::make_unique<AlwaysReady>());
      cases.push_back(ready.back()->On());
    } else {
      cases.push_back(Case{});
    }
  }
  SeededChooser choose(11);
  std::array<int, 40> counts{};
  for (int i = 0; i < 2000; i++) counts[SelectFairCases(cases.data(), 40, choose)]++;
  for (int i = 0; i < 40; i++) {
    if (i % 10 == 9) {
      EXPECT_GT(counts[i], 350) << i;
    } else {
      EXPECT_EQ(counts[i], 0) << i;
    }
  }
}

}  // namespace
}  // namespace tw::base

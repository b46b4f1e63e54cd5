/*
 * Checks that a channel wait enters the blocking profile only when profiling is on and the thread
 * slept, and that waits from one stack share a record. The table and its switch are process-wide,
 * so the fixture clears the table around each test and leaves recording off.
 */
#include "base/blockprofile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/blockprofile_testing.h"
#include "base/chan.h"

namespace tw::base {
namespace {

struct Totals {
  int64_t count = 0;
  int64_t delayNs = 0;
};

Totals totals() {
  Totals t;
  for (const auto& r : BlockProfileSnapshot()) {
    t.count += r.count;
    t.delayNs += r.delayNs;
  }
  return t;
}

class BlockProfile : public ::testing::Test {
 protected:
  void SetUp() override { ResetBlockProfile(); }
  void TearDown() override {
    SetBlockProfiling(false);
    ResetBlockProfile();
  }
};

// One receive that has to sleep until the main thread sends.
void receiveAfterWaiting(Chan<int>& ch) {
  std::atomic<pid_t> tid{0};
  std::thread receiver([&] {
    tid = testutil::ThreadID();
    EXPECT_EQ(*ch.Recv(), 7);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Sending before the receiver sleeps could let it find the value ready, and then no wait would
  // be recorded.
  ASSERT_TRUE(testutil::WaitUntilAsleep(tid));
  ASSERT_FALSE(ch.Send(7));
  receiver.join();
}

TEST_F(BlockProfile, AChannelWaitThatSleptIsRecordedWithItsStack) {
  SetBlockProfiling(true);
  Chan<int> ch(1);
  receiveAfterWaiting(ch);
  auto records = BlockProfileSnapshot();
  // The buffer is empty when the main thread sends, so only the receiver waits and adds a record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 1);
  EXPECT_GT(records[0].delayNs, 0);
  EXPECT_GE(records[0].stack.size(), 2u);
}

TEST_F(BlockProfile, NothingIsRecordedWhileOffOrWhenNoWaitWasNeeded) {
  Chan<int> ch(1);
  receiveAfterWaiting(ch);  // off
  SetBlockProfiling(true);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(*ch.Recv(), 1);  // ready: no sleep
  EXPECT_EQ(totals().count, 0);
}

TEST_F(BlockProfile, WaitsFromOneStackAddUp) {
  SetBlockProfiling(true);
  Chan<int> ch(1);
  // One call site in the loop gives each new receiver thread the same return addresses, hence one
  // record with count 3.
  for (int i = 0; i < 3; i++) receiveAfterWaiting(ch);
  auto records = BlockProfileSnapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 3);
}

}  // namespace
}  // namespace tw::base

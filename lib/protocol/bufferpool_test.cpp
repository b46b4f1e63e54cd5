/*
 * Checks buffer reuse through the counter text: each test drives a pool of its own by get, put and
 * upgrade, then compares the counters and capacities. A fake clock keeps the reporting thread
 * asleep unless a test advances it.
 */
#include "protocol/bufferpool.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "protocol/testing.h"

namespace tw::protocol {
namespace {

TEST(BufferPool, FirstGetMakesAMinimumSizeBuffer) {
  base::FakeClock clock;
  bufferPool<Buffer> p("test.buffers", 65536, clock);
  Buffer b = p.get(2);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.capacity(), 65536u);
  EXPECT_EQ(p.String(), "BufferPool@test.buffers{G\u00b71 P\u00b70 H\u00b70 <\u00b70 M\u00b71}");
  p.put(std::move(b));
  // The returned 65536-byte buffer serves any length up to its capacity, so this is a hit.
  Buffer again = p.get(100);
  EXPECT_EQ(again.capacity(), 65536u);
  EXPECT_EQ(p.String(), "BufferPool@test.buffers{G\u00b72 P\u00b71 H\u00b71 <\u00b70 M\u00b71}");
}

TEST(BufferPool, TooSmallBufferStaysForSmallerRequests) {
  base::FakeClock clock;
  bufferPool<std::vector<uint8_t>> p("test.pool", 131072, clock);
  p.put(p.get(131072));
  // The one free buffer holds 131072 bytes, too few for 1 MiB, so both the less and the miss
  // counter rise.
  auto big = p.get(1 << 20);
  EXPECT_EQ(big.size(), size_t{1} << 20);
  EXPECT_EQ(p.String(), "BufferPool@test.pool{G\u00b72 P\u00b71 H\u00b70 <\u00b71 M\u00b72}");
  auto small = p.get(1000);
  EXPECT_EQ(small.capacity(), 131072u) << "the small buffer was kept";
  EXPECT_EQ(p.String(), "BufferPool@test.pool{G\u00b73 P\u00b71 H\u00b71 <\u00b71 M\u00b72}");
}

TEST(BufferPool, UpgradeKeepsALargeEnoughBufferAndItsBytes) {
  base::FakeClock clock;
  bufferPool<Buffer> p("test.upgrade", 65536, clock);
  Buffer b = p.get(65536);
  for (size_t i = 0; i < 100; i++) b.data()[i] = static_cast<uint8_t>(i);
  const uint8_t* before = b.data();
  b = p.upgrade(std::move(b), 100);
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(b.size(), 100u);
  for (size_t i = 0; i < 100; i++) ASSERT_EQ(b.data()[i], i);
  // 70000 exceeds the capacity of 65536, so the old buffer goes back to the pool and a new one is
  // made.
  b = p.upgrade(std::move(b), 70000);
  EXPECT_EQ(b.size(), 70000u);
  EXPECT_GE(b.capacity(), 70000u);
}

TEST(BufferPool, FreeListIsBounded) {
  base::FakeClock clock;
  constexpr size_t kMiB = 1 << 20;
  bufferPool<Buffer> p("test.bound", kMiB, clock);
  // 64 MiB of free bytes over 1 MiB buffers gives fit = 64 and n = 69. The second round of gets
  // then has 64 hits and 5 misses, 74 misses in all; the less counter stays 0 because those 5 find
  // the free list empty.
  const size_t fit = bufferPool<Buffer>::kMaxFreeBytes / kMiB;
  const size_t n = fit + 5;
  std::vector<Buffer> held;
  for (size_t i = 0; i < n; i++) held.push_back(p.get(1));
  for (auto& b : held) p.put(std::move(b));
  held.clear();
  for (size_t i = 0; i < n; i++) held.push_back(p.get(1));
  // Only what fitted under the bound was kept for reuse.
  EXPECT_EQ(p.String(), fmt::format("BufferPool@test.bound{{G\u00b7{} P\u00b7{} H\u00b7{} "
                                    "<\u00b70 M\u00b7{}}}",
                                    2 * n, n, fit, n + 5));
}

TEST(BufferPool, ReportsItsCountersEveryTenSeconds) {
  testing::LogWatcher log;
  base::FakeClock clock;
  bufferPool<Buffer> p("test.drain", 64, clock);
  (void)p.get(1);
  // The drain thread must already be sleeping, or the advance would pass before its ten seconds
  // begin.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(base::Seconds(10));
  EXPECT_TRUE(log.WaitFor("BufferPool@test.drain{G\u00b71 P\u00b70 H\u00b70 <\u00b70 M\u00b71}"));
}

}  // namespace
}  // namespace tw::protocol

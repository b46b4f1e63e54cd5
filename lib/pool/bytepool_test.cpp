/*
 * Tests the pools through their public functions, reading the outcome from vector addresses,
 * capacities and the counters. countsOf parses String back into Counts, whose order is gets, puts,
 * hits, less, misses. A test on a private pool can compare exact counts, while the process-wide
 * pools are checked by content and capacity alone. The report test brings in a fake clock and its
 * own logger output, and replaces that output at the end.
 */
#include "pool/bytepool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "pool/freelist.h"

namespace tw::pool {
namespace {

struct Counts {
  unsigned get = 0, put = 0, hits = 0, less = 0, miss = 0;
  bool operator==(const Counts&) const = default;
};

// Reads the counters back from a pool's text form.
Counts countsOf(const BytePoolIntf& p) {
  std::string s = p.String();
  Counts c;
  // The text before the brace is copied into the scanf pattern, so it must match itself: pool
  // names used here hold no percent sign.
  std::string fmt =
      s.substr(0, s.find('{')) + "{G\u00b7%u P\u00b7%u H\u00b7%u <\u00b7%u M\u00b7%u}";
  EXPECT_EQ(std::sscanf(s.c_str(), fmt.c_str(), &c.get, &c.put, &c.hits, &c.less, &c.miss), 5) << s;
  return c;
}

// a has to be the later reading, since the fields are unsigned and would wrap below zero.
Counts minus(Counts a, Counts b) {
  return {a.get - b.get, a.put - b.put, a.hits - b.hits, a.less - b.less, a.miss - b.miss};
}

TEST(BytePool, FreshPoolShowsZeroCounters) {
  auto p = NewBytePool("fresh", 16);
  EXPECT_EQ(p->String(), "BufferPool@fresh{G\u00b70 P\u00b70 H\u00b70 <\u00b70 M\u00b70}");
}

TEST(BytePool, CountsGetsPutsHitsAndMisses) {
  auto p = NewBytePool("p", 100);
  std::vector<uint8_t> a = p->Get(10);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a.capacity(), 100u);
  std::vector<uint8_t> big = p->Get(300);
  EXPECT_EQ(big.capacity(), 300u);
  EXPECT_EQ(countsOf(*p), (Counts{2, 0, 0, 0, 2}));

  std::fill(a.begin(), a.end(), 0xAA);
  const uint8_t* mem = a.data();
  p->Put(std::move(a));
  // Asks for all 100 bytes, not the 10 dirtied, so the zero check covers the whole capacity.
  std::vector<uint8_t> again = p->Get(100);
  EXPECT_EQ(again.data(), mem);  // the same memory, handed out again
  EXPECT_EQ(again.size(), 100u);
  EXPECT_EQ(std::count(again.begin(), again.end(), 0), 100) << "handed out again unzeroed";
  EXPECT_EQ(countsOf(*p), (Counts{3, 1, 1, 0, 2}));
}

TEST(BytePool, AListTooSmallStaysForTheNextRequest) {
  auto p = NewBytePool("p", 10);
  std::vector<uint8_t> small = p->Get(10);
  const uint8_t* mem = small.data();
  p->Put(std::move(small));
  std::vector<uint8_t> big = p->Get(1000);
  EXPECT_EQ(big.capacity(), 1000u);
  // One request for 1000 against a stored 10 counts as less and as a miss.
  EXPECT_EQ(countsOf(*p), (Counts{2, 1, 0, 1, 2}));
  EXPECT_EQ(p->Get(5).data(), mem);  // still on the free list
  EXPECT_EQ(countsOf(*p), (Counts{3, 1, 1, 1, 2}));
}

TEST(BytePool, UpgradeKeepsMemoryThatIsBigEnough) {
  auto p = NewBytePool("p", 10);
  std::vector<uint8_t> b = p->Get(100);
  const uint8_t* mem = b.data();
  b = p->Upgrade(std::move(b), 50);
  EXPECT_EQ(b.data(), mem);
  EXPECT_EQ(b.size(), 50u);
  b = p->Upgrade(std::move(b), 100);
  EXPECT_EQ(b.data(), mem);
  b = p->Upgrade(std::move(b), 200);
  EXPECT_EQ(b.size(), 200u);
  // The old memory is still held by the free list, so a new allocation can't share its address.
  EXPECT_NE(b.data(), mem);
  EXPECT_EQ(countsOf(*p), (Counts{2, 1, 0, 1, 2}));  // given back, too small to reuse
}

TEST(BytePool, FreeListIsBounded) {
  auto p = NewBytePool("p", 16);
  std::vector<std::vector<uint8_t>> lists;
  // 65 lists of 16 bytes stay far under the byte limit, so the limit of 64 entries decides and the
  // last Put is dropped.
  for (size_t i = 0; i < FreeList::kMaxEntries + 1; i++) lists.push_back(p->Get(16));
  for (auto& l : lists) p->Put(std::move(l));
  Counts before = countsOf(*p);
  for (size_t i = 0; i < FreeList::kMaxEntries + 1; i++) lists[i] = p->Get(16);
  Counts d = minus(countsOf(*p), before);
  EXPECT_EQ(d.hits, FreeList::kMaxEntries);
  EXPECT_EQ(d.miss, 1u);

  // The capacity kept in all is bounded too.
  auto huge = NewBytePool("huge", FreeList::kMaxBytes / 2);
  std::vector<std::vector<uint8_t>> halves;
  for (int i = 0; i < 3; i++) halves.push_back(huge->Get(1));
  // Two lists of 4 MiB fill the 8 MiB exactly and are kept; the third is dropped.
  for (auto& h : halves) huge->Put(std::move(h));
  for (int i = 0; i < 3; i++) halves[i] = huge->Get(1);
  EXPECT_EQ(countsOf(*huge).hits, 2u);
}

TEST(BytePool, ProcessPoolsAreChosenBySizeAndCapacity) {
  // The process-wide pools are shared by every test: compare differences.
  std::vector<uint8_t> first = GetBytes(500);
  EXPECT_EQ(first.size(), 500u);
  EXPECT_GE(first.capacity(), 65536u);
  PutBytes(std::move(first));
  std::vector<uint8_t> second = GetBytes(500);
  EXPECT_EQ(std::count(second.begin(), second.end(), 0), 500);

  std::vector<uint8_t> tiny = GetBytes(9);
  EXPECT_EQ(tiny.size(), 9u);
  EXPECT_EQ(tiny.capacity(), 10u);
  tiny[0] = 1;
  PutBytes(std::move(tiny));  // capacity 10 is above 9: into "pool.65k"
  PutBytes(std::move(second));
}

TEST(BytePool, ConcurrentUseKeepsTheCountsStraight) {
  auto p = NewBytePool("p", 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&p] {
      for (int i = 0; i < 500; i++) {
        std::vector<uint8_t> b = p->Get(static_cast<size_t>(i % 100));
        if (!b.empty()) b[0] = 1;
        p->Put(std::move(b));
      }
    });
  for (auto& t : threads) t.join();
  Counts c = countsOf(*p);
  EXPECT_EQ(c.get, 2000u);
  EXPECT_EQ(c.put, 2000u);
  // less stays out of the sum: a request that met a too small list is also counted as a miss.
  EXPECT_EQ(c.hits + c.miss, c.get);
}

TEST(BytePool, ReportsItsCountersEveryTenSeconds) {
  const auto& root = logger::DefaultLogger();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  root.SetOutput([&](std::string_view s) {
    // Runs on the pool's own report thread, hence the lock around lines.
    std::lock_guard lk(mu);
    lines.emplace_back(s);
    cv.notify_all();
  });
  root.SetDebug("pool", true);
  root.SetFlags(0);

  base::FakeClock clock;
  {
    auto p = NewBytePool("drained", 8, clock);
    p->Get(1);
    clock.Advance(base::Seconds(9));
    // Nine seconds and one more complete a single interval, so one line is expected.
    clock.Advance(base::Seconds(1));
    std::unique_lock lk(mu);
    // The predicate also covers a line that arrived before the wait began.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !lines.empty(); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "DEBUG: BufferPool@drained{G\u00b71 P\u00b70 H\u00b70 <\u00b70 M\u00b71}\n");
  }
  root.SetDebug("pool", false);
  // The callback refers to locals of this test, so it must be replaced before they go out of
  // scope.
  root.SetOutput([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
}

}  // namespace
}  // namespace tw::pool

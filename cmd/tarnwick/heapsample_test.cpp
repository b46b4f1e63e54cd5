// Runs in a program of its own, built without the sanitizers and with
// tcmalloc, the allocator heap profiles come from.
#include "heapsample.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pprof_testing.h"

// Exported, and not inlined, so that its name is in the profile.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> tarnwickTestAllocates(size_t n,
                                                                                     size_t size) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < n; i++) blocks.push_back(std::make_unique<char[]>(size));
  asm volatile("");  // keeps the calls from becoming tail calls
  return blocks;
}

namespace tw::tarnwick {
namespace {

TEST(HeapProfile, SampledAllocationsAreNamedAndCounted) {
  ASSERT_TRUE(heapProfilesBuiltIn());
  setHeapSampleRate(heapProfileRate("not a number"));  // every allocation, at once
  constexpr size_t kBlocks = 100, kSize = 10000;
  auto kept = tarnwickTestAllocates(kBlocks, kSize);

  auto gz = heapProfile(1'000'000'000);
  ASSERT_TRUE(gz) << gz.error().Text();
  auto p = testutil::decodePprof(*gz);
  ASSERT_TRUE(p);
  auto str = [&](int64_t i) { return p->string_table(static_cast<int>(i)); };
  ASSERT_EQ(p->sample_type_size(), 2);
  EXPECT_EQ(str(p->sample_type(0).type()), "inuse_objects");
  EXPECT_EQ(str(p->sample_type(0).unit()), "count");
  EXPECT_EQ(str(p->sample_type(1).type()), "inuse_space");
  EXPECT_EQ(str(p->sample_type(1).unit()), "bytes");
  EXPECT_EQ(str(p->period_type().type()), "space");
  EXPECT_EQ(p->period(), 1);
  EXPECT_EQ(p->time_nanos(), 1'000'000'000);
  // The kept blocks, each sampled: the freed ones of the first call are
  // not in use any more.
  int64_t objects = 0, bytes = 0;
  const auto stacks = testutil::sampleFunctions(*p);
  for (int i = 0; i < p->sample_size(); i++) {
    for (const auto& fn : stacks[i]) {
      if (!fn.starts_with("tarnwickTestAllocates(")) continue;
      objects += p->sample(i).value(0);
      bytes += p->sample(i).value(1);
      break;
    }
  }
  EXPECT_GE(objects, static_cast<int64_t>(kBlocks));
  EXPECT_LE(objects, static_cast<int64_t>(kBlocks) + 2);  // the vector's own array
  EXPECT_GE(bytes, static_cast<int64_t>(kBlocks * kSize));

  setHeapSampleRate(heapProfileRate("524288"));
  gz = heapProfile(0);
  ASSERT_TRUE(gz);
  p = testutil::decodePprof(*gz);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->period(), 524288);
  setHeapSampleRate(0);
}

}  // namespace
}  // namespace tw::tarnwick

/*
 * Checks that the heap figures follow one 64 MiB block, with readings before it, while it is held
 * and after it is freed.
 */
#include "osutil/memstats.h"

#include <gtest/gtest.h>

#include <memory>

namespace tw::osutil {
namespace {

TEST(MemoryFigures, FollowALargeAllocation) {
  constexpr size_t kSize = 64 << 20;
  auto before = ReadMemoryFigures();
  auto block = std::make_unique<char[]>(kSize);
  block[kSize - 1] = 1;  // kept alive and touched
  auto during = ReadMemoryFigures();
  EXPECT_GE(during.inUseBytes, before.inUseBytes + kSize);
  EXPECT_GE(during.obtainedBytes, during.inUseBytes);
  block.reset();
  auto after = ReadMemoryFigures();
  // Only inUseBytes must fall: an allocator may keep freed memory for reuse.
  EXPECT_LE(after.inUseBytes, during.inUseBytes - kSize);
}

}  // namespace
}  // namespace tw::osutil

// The blocking profile: how long callers slept waiting for a lock of the
// lock factory or in a channel Select, and from where. Off until switched
// on; while off, a wait pays one relaxed atomic load. While on, every wait
// that had to sleep adds one contention and its delay to the record of its
// call stack (return addresses, symbolised only when written out). Records
// accumulate for the life of the process. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace tw::base {

namespace blockprofile_internal {
extern std::atomic<bool> on;
}  // namespace blockprofile_internal

inline bool BlockProfileOn() { return blockprofile_internal::on.load(std::memory_order_relaxed); }
void SetBlockProfiling(bool on);

// Distinct call stacks kept; waits from further stacks are added to one
// record with an empty stack, so a wait storm cannot grow memory unbounded.
inline constexpr size_t kMaxBlockStacks = 8192;
// Return addresses kept per stack, innermost first.
inline constexpr int kMaxBlockFrames = 32;

// A monotonic time in nanoseconds for measuring waits.
int64_t BlockClockNs();
// Records one wait of delayNs that started at the caller of the caller
// (this function's own frame is left out).
void RecordBlock(int64_t delayNs);

struct BlockRecord {
  std::vector<uintptr_t> stack;  // return addresses, innermost first
  int64_t count = 0;
  int64_t delayNs = 0;
};
// Every record so far, in no particular order.
std::vector<BlockRecord> BlockProfileSnapshot();
// Forgets every record (tests).
void ResetBlockProfile();

}  // namespace tw::base

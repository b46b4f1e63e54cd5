#include "base/blockprofile.h"

#include <execinfo.h>
#include <time.h>

#include <map>
#include <mutex>

namespace tw::base {

namespace blockprofile_internal {
std::atomic<bool> on{false};
}  // namespace blockprofile_internal

namespace {

struct Totals {
  int64_t count = 0;
  int64_t delayNs = 0;
};

// A plain std::mutex: the factory's locks record into this table.
struct Table {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, Totals> records;  // guarded by mu
};

Table& table() {
  static auto* t = new Table();  // never destroyed: waits may be recorded during exit
  return *t;
}

}  // namespace

void SetBlockProfiling(bool on) {
  if (on) {
    // The first backtrace loads the unwinder; do it before any wait needs it.
    void* frames[2];
    (void)::backtrace(frames, 2);
  }
  blockprofile_internal::on.store(on, std::memory_order_relaxed);
}

int64_t BlockClockNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

__attribute__((noinline)) void RecordBlock(int64_t delayNs) {
  void* frames[kMaxBlockFrames + 1];
  const int n = ::backtrace(frames, kMaxBlockFrames + 1);
  std::vector<uintptr_t> stack;
  stack.reserve(n > 0 ? n - 1 : 0);
  for (int i = 1; i < n; i++) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.records.find(stack);
  if (it == t.records.end()) {
    if (t.records.size() >= kMaxBlockStacks) stack.clear();
    it = t.records.try_emplace(std::move(stack)).first;
  }
  it->second.count++;
  it->second.delayNs += delayNs;
}

std::vector<BlockRecord> BlockProfileSnapshot() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  std::vector<BlockRecord> out;
  out.reserve(t.records.size());
  for (const auto& [stack, totals] : t.records)
    out.push_back({stack, totals.count, totals.delayNs});
  return out;
}

void ResetBlockProfile() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  t.records.clear();
}

}  // namespace tw::base

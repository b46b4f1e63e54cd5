// FreeList: the bounded store of spare byte lists behind the byte pools and
// the buffer pool; internal to lib/pool. It keeps at most kMaxEntries lists
// and kMaxBytes of capacity in all and drops what would go beyond, so memory
// never grows without limit. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sync/sync.h"

namespace tw::pool {

class FreeList {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = 8 << 20;

  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // Keeps b as the newest entry; false when it was dropped instead.
  bool Put(std::vector<uint8_t>&& b);
  // Keeps b as the oldest entry, the last one Take returns: for a list that
  // did not fit a request and should not stand in the way of the next one.
  bool PutOldest(std::vector<uint8_t>&& b);
  // The newest entry, whose memory is most likely still in cache.
  std::optional<std::vector<uint8_t>> Take();

 private:
  bool fits(const std::vector<uint8_t>& b) const;

  sync::Mutex mu_;
  // Guarded by mu_:
  std::deque<std::vector<uint8_t>> lists_;  // oldest first
  size_t bytes_ = 0;                        // capacity of all entries
};

}  // namespace tw::pool

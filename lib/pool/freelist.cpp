/*
 * Moves byte lists in and out of one deque under mu_, keeping bytes_ equal to the summed capacity
 * of what it holds.
 */
#include "pool/freelist.h"

namespace tw::pool {

// Called with mu_ held. Exactly full is allowed: two lists of 4 MiB fit the 8 MiB.
bool FreeList::fits(const std::vector<uint8_t>& b) const {
  return lists_.size() < kMaxEntries && bytes_ + b.capacity() <= kMaxBytes;
}

bool FreeList::Put(std::vector<uint8_t>&& b) {
  sync::LockGuard g(mu_);
  if (!fits(b)) return false;
  bytes_ += b.capacity();
  lists_.push_back(std::move(b));
  return true;
}

bool FreeList::PutOldest(std::vector<uint8_t>&& b) {
  sync::LockGuard g(mu_);
  if (!fits(b)) return false;
  bytes_ += b.capacity();
  lists_.push_front(std::move(b));
  return true;
}

std::optional<std::vector<uint8_t>> FreeList::Take() {
  sync::LockGuard g(mu_);
  if (lists_.empty()) return std::nullopt;
  std::vector<uint8_t> b = std::move(lists_.back());
  lists_.pop_back();
  // The move kept the capacity, so this subtracts what was added on entry.
  bytes_ -= b.capacity();
  return b;
}

}  // namespace tw::pool

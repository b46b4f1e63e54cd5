/*
 * Moves names from a waiting deque to an in-progress list and out again: Push adds at the tail,
 * Pop shifts the head across and Done drops it. Reordering touches the waiting entries alone. Size
 * and time serve just the sorts, so Jobs hands out bare names.
 */
#include "model/queue.h"

#include <algorithm>

namespace tw::model {

namespace {

bool smaller(const jobQueueEntry& a, const jobQueueEntry& b) { return a.size < b.size; }
bool older(const jobQueueEntry& a, const jobQueueEntry& b) { return a.modified.Before(b.modified); }

}  // namespace

void jobQueue::Push(std::string name, int64_t size, base::Time modified) {
  sync::LockGuard g(mut_);
  queued_.push_back({std::move(name), size, modified});
}

std::optional<std::string> jobQueue::Pop() {
  sync::LockGuard g(mut_);
  if (queued_.empty()) return std::nullopt;
  std::string name = std::move(queued_.front().name);
  queued_.pop_front();
  progress_.push_back(name);
  return name;
}

void jobQueue::BringToFront(const std::string& name) {
  sync::LockGuard g(mut_);
  auto it = std::find_if(queued_.begin(), queued_.end(),
                         [&](const jobQueueEntry& e) { return e.name == name; });
  if (it == queued_.end() || it == queued_.begin()) return;
  // Turns the range up to and including the match by one place: with a, b, c, d and a match on c,
  // the range a, b, c becomes c, a, b and d stays put.
  std::rotate(queued_.begin(), it, it + 1);
}

void jobQueue::Done(const std::string& name) {
  sync::LockGuard g(mut_);
  if (auto it = std::find(progress_.begin(), progress_.end(), name); it != progress_.end()) {
    progress_.erase(it);
  }
}

JobLists jobQueue::Jobs() {
  sync::LockGuard g(mut_);
  JobLists out{progress_, {}};
  out.Queued.reserve(queued_.size());
  for (const auto& e : queued_) out.Queued.push_back(e.name);
  return out;
}

void jobQueue::Shuffle() {
  sync::LockGuard g(mut_);
  const auto n = static_cast<int64_t>(queued_.size());
  for (int64_t i = 0; i < n; i++) {
    // With nothing queued the loop does not run, so no draw is made with a bound of 0.
    std::swap(queued_[static_cast<size_t>(i)], queued_[static_cast<size_t>(rng_.Int63n(n))]);
  }
}

void jobQueue::SortSmallestFirst() {
  sync::LockGuard g(mut_);
  std::sort(queued_.begin(), queued_.end(), smaller);
}

void jobQueue::SortLargestFirst() {
  sync::LockGuard g(mut_);
  // Swapping the arguments keeps equal sizes equivalent; negating smaller would put each of two
  // equals before the other, which std::sort does not allow.
  std::sort(queued_.begin(), queued_.end(),
            [](const jobQueueEntry& a, const jobQueueEntry& b) { return smaller(b, a); });
}

void jobQueue::SortOldestFirst() {
  sync::LockGuard g(mut_);
  std::sort(queued_.begin(), queued_.end(), older);
}

void jobQueue::SortNewestFirst() {
  sync::LockGuard g(mut_);
  std::sort(queued_.begin(), queued_.end(),
            [](const jobQueueEntry& a, const jobQueueEntry& b) { return older(b, a); });
}

}  // namespace tw::model

// jobQueue: the files a send-receive or receive-only runner's pull pass
// still has to fetch (queued, head first) and those it is fetching now (in
// progress, in the order taken). The pull pass fills, orders and pops it on
// the runner's loop thread; the finisher marks files done; REST requests
// read it and move a file to the head. One per runner, living as long as the
// runner. Safe from any thread: every operation holds the queue's lock from
// start to end.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/records.h"
#include "rand/pseudo.h"
#include "sync/sync.h"

namespace tw::model {

struct jobQueueEntry {
  std::string name;
  int64_t size = 0;
  base::Time modified;
};

class jobQueue {
 public:
  // Shuffle draws from rng, which must outlive the queue.
  explicit jobQueue(rand::PseudoRandom& rng = rand::Pseudo()) : rng_(rng) {}
  jobQueue(const jobQueue&) = delete;
  jobQueue& operator=(const jobQueue&) = delete;

  // Appends at the tail of the queue. A name may stand more than once.
  void Push(std::string name, int64_t size, base::Time modified);
  // Moves the head to the end of the in-progress list and returns its name;
  // none when nothing is queued.
  std::optional<std::string> Pop();
  // Makes the first queued entry of that name the head; the others keep
  // their order. Nothing for an absent name or the head itself.
  void BringToFront(const std::string& name);
  // Drops the first in-progress occurrence of the name; nothing when absent.
  void Done(const std::string& name);
  // Copies of the in-progress names and of the queued names, in order.
  JobLists Jobs();

  // Reorder the queued entries. Shuffle swaps each position in turn with a
  // random one of the whole list (one pass; not every order is equally
  // likely). The sorts are not stable: equal entries end in any order.
  void Shuffle();
  void SortSmallestFirst();
  void SortLargestFirst();
  void SortOldestFirst();
  void SortNewestFirst();

 private:
  rand::PseudoRandom& rng_;
  sync::Mutex mut_;
  // Guarded by mut_.
  std::vector<std::string> progress_;
  std::deque<jobQueueEntry> queued_;  // a deque: Pop takes the head in constant time
};

}  // namespace tw::model

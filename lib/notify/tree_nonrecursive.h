// The watch tree: recursive watching of directory trees, for any number of
// receivers, out of a watcher that watches single directories. A recursive
// registration places a kernel watch on every directory below its path; a
// thread of the tree extends it to directories created later; every kernel
// event goes to the receivers registered on its directory, on the entry
// itself, or recursively above. Owns its watcher; borrows nothing. Safe from
// any thread; its lock is taken before the watcher's.
//
// One dispatch thread serves the events in order, inline: receivers are
// served without waiting, so a slow receiver loses its own copy and holds
// up nobody. After a kernel queue overflow every receiver gets InQOverflow
// for each directory it registered. Nodes that hold no registration and no
// children are dropped: after Stop, when the kernel reports the watch of a
// deleted directory gone, and when the walk of a created directory finds it
// gone (then no such report ever comes).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "notify/node.h"
#include "notify/tree.h"
#include "sync/sync.h"

namespace tw::notify {

// Events from the watcher to the tree, and created directories waiting for
// their walk: both queues hold this many.
inline constexpr size_t kTreeQueueSize = 128;

class nonrecursiveTree final : public tree {
 public:
  // c is the queue w sends its events on. Starts the tree's two threads.
  nonrecursiveTree(std::shared_ptr<base::Chan<EventInfo>> c, std::unique_ptr<watcher> w);
  ~nonrecursiveTree() override;
  nonrecursiveTree(const nonrecursiveTree&) = delete;
  nonrecursiveTree& operator=(const nonrecursiveTree&) = delete;

  // A null c is a programming error. An empty list registers nothing.
  base::Error Watch(std::string_view path, const Receiver& c, const DoNotWatchFn& doNotWatch,
                    const std::vector<Event>& events) override;
  // Takes c out of every watchpoint and drops the kernel watches and nodes
  // that nobody needs any more.
  void Stop(const Receiver& c) override;
  // Closes the watcher, then ends the tree's threads.
  base::Error Close() override;

  // For tests: nodes below the root, the lock (to hold up dispatch), and
  // the walk of a created directory as the tree's thread does it, at a
  // moment of the test's choosing.
  size_t nodeCountForTest();
  sync::RWMutex& lockForTest() { return rw_; }
  void watchCreatedForTest(const EventInfo& ei) { watchCreated(ei); }

 private:
  base::Error watch(node& nd, const Receiver& c, Event e);
  base::Error watchrec(node& nd, const Receiver& c, Event e, const DoNotWatchFn& doNotWatch);
  void watchAdd(node& nd, const Receiver& c, Event e);
  walkFunc recFunc(Event e);
  walkFunc recFuncCreated(Event e);

  void dispatch();
  void dispatchOne(const EventInfo& ei);
  void overflow(const EventInfo& ei);
  void forget(const std::string& path);
  // The nodes from the root down to path; empty when one is missing.
  std::vector<node*> chainTo(std::string_view path);
  void pruneChain(const std::vector<node*>& chain);
  void internal();
  void watchCreated(const EventInfo& ei);

  void walkWatchpoint(const Receiver& c);
  void watchDelMin(Event min, node& nd, const Receiver& c, Event e);
  void pruneAll();
  void pruneBelow(node& top);

  // Set at construction.
  const std::shared_ptr<base::Chan<EventInfo>> c_;
  // The queue of created directories, and the internal receiver's key.
  const Receiver rec_;
  const std::unique_ptr<watcher> w_;

  sync::RWMutex rw_;
  node root_;  // guarded by rw_

  std::once_flag closeOnce_;
  base::Error closeErr_;
  std::jthread dispatcher_;
  std::jthread internal_;
};

}  // namespace tw::notify

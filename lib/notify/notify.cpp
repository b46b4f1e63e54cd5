/*
 * Forwards the package's calls to one tree built on first use, so registrations from all callers
 * share its kernel watches and threads.
 */
#include "notify/notify.h"

#include <atomic>

#include "notify/tree_nonrecursive.h"
#include "notify/watcher_inotify.h"

namespace tw::notify {

namespace {

std::atomic<bool> treeMade{false};

// Never destroyed: its threads wait on its queues until the process ends.
tree& defaultTree() {
  static tree* t = [] {
    // The watcher and the tree hold the same queue: events pass through it from the one to the
    // other.
    auto c = std::make_shared<base::Chan<EventInfo>>(kTreeQueueSize);
    auto* made = new nonrecursiveTree(c, std::make_unique<inotify>(c));
    treeMade.store(true);
    return made;
  }();
  return *t;
}

}  // namespace

base::Error Watch(std::string_view path, const Receiver& c, const std::vector<Event>& events) {
  return defaultTree().Watch(path, c, nullptr, events);
}

base::Error WatchWithFilter(std::string_view path, const Receiver& c, DoNotWatchFn doNotWatch,
                            const std::vector<Event>& events) {
  return defaultTree().Watch(path, c, doNotWatch, events);
}

void Stop(const Receiver& c) {
  // With no tree nothing can be registered, and asking for it would start its threads for nothing.
  if (!treeMade.load()) return;
  defaultTree().Stop(c);
}

}  // namespace tw::notify

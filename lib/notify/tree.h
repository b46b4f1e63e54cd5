// The two seams of the watch tree: `watcher`, the kernel end that watches
// single directories (the inotify watcher, or a fake in tests), and `tree`,
// what the package's entry points call. Internal to the component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "notify/event.h"
#include "notify/node.h"
#include "notify/watchpoint.h"

namespace tw::notify {

// Watches single directories. Called by the tree, under the tree's write
// lock; implementations take their own lock after it, never before.
class watcher {
 public:
  virtual ~watcher() = default;
  // Places or replaces the kernel watch of a directory with the set e.
  virtual base::Error Watch(const std::string& path, Event e) = 0;
  // The same as Watch(path, e); old is not used.
  virtual base::Error Rewatch(const std::string& path, Event old, Event e) = 0;
  virtual base::Error Unwatch(const std::string& path) = 0;
  // True while a kernel watch placed under path is recorded: the tree asks
  // before it forgets a directory whose watch the kernel reported gone.
  virtual bool Watched(const std::string& path) = 0;
  // Removes every kernel watch and stops the watcher's threads.
  virtual base::Error Close() = 0;
};

class tree {
 public:
  virtual ~tree() = default;
  // Registers c on path ("/..." at the end: recursively) for the union of
  // events; doNotWatch (may be empty) keeps entries out of the walk.
  virtual base::Error Watch(std::string_view path, const Receiver& c,
                            const DoNotWatchFn& doNotWatch, const std::vector<Event>& events) = 0;
  virtual void Stop(const Receiver& c) = 0;
  virtual base::Error Close() = 0;
};

}  // namespace tw::notify

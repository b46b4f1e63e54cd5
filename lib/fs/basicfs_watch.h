// The folder watch's seam to the process-wide watch tree of lib/notify, so
// that tests can record registrations and inject failures, and the rules it
// applies. Internal to the filesystem component and its tests. A backend is
// shared by the filesystems that use it and by their watches' threads; it
// must be safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "notify/event.h"

namespace tw::fs {

// Capacity of the queue between the watch tree and one folder watch. The
// tree never waits on it: an event that finds it full is lost there, and a
// watch that finds it full reports its whole path once instead.
inline constexpr size_t backendBuffer = 500;

// What a watch asks of the tree: modifications, moves, creations and
// deletions, and attribute changes unless permissions are ignored.
inline constexpr notify::Event kWatchEvents =
    notify::InModify | notify::InMovedFrom | notify::InMovedTo | notify::InCreate |
    notify::InDelete | notify::InDeleteSelf | notify::InMoveSelf;                        // 0xFC2
inline constexpr notify::Event kWatchEventsWithPerms = kWatchEvents | notify::InAttrib;  // 0xFC6
// The kinds that took something away.
inline constexpr notify::Event kRemoveEvents =
    notify::InMovedFrom | notify::InDelete | notify::InDeleteSelf | notify::InMoveSelf;  // 0xE40

// The text of a start that hit the kernel's inotify limits.
inline constexpr std::string_view kInotifyLimitsText =
    "failed to setup inotify handler. Please increase inotify limits, see "
    "https://docs.tarnwick.net/users/faq.html#inotify-limits";

class watchBackend {
 public:
  virtual ~watchBackend() = default;
  // Registers c on path ("/..." at the end: recursively). An empty
  // doNotWatch registers without a filter.
  virtual base::Error Watch(const std::string& path, const notify::Receiver& c,
                            const notify::DoNotWatchFn& doNotWatch, notify::Event events) = 0;
  virtual void Stop(const notify::Receiver& c) = 0;
};

// The process-wide watch tree. Never destroyed.
std::shared_ptr<watchBackend> notifyBackend();

// The folder-relative name of an absolute path below root (absolute, ending
// in "/"): "." for the root itself; false when the path lies outside.
bool unrootedChecked(std::string_view path, std::string_view root, std::string* rel);

}  // namespace tw::fs

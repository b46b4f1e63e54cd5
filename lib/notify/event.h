// Event sets of the change watcher, the events it hands to receivers and the
// receivers' queues. An Event is a 32-bit set: kernel kinds (the inotify
// bits), four generic kinds that stand for several kernel kinds, and
// internal bits that never leave the package. EventInfo is a plain value,
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"

namespace tw::notify {

using Event = uint32_t;

// Kernel kinds, with the values of the inotify bits of the same meaning.
inline constexpr Event InAccess = 0x1;
inline constexpr Event InModify = 0x2;
inline constexpr Event InAttrib = 0x4;
inline constexpr Event InCloseWrite = 0x8;
inline constexpr Event InCloseNowrite = 0x10;
inline constexpr Event InOpen = 0x20;
inline constexpr Event InMovedFrom = 0x40;
inline constexpr Event InMovedTo = 0x80;
inline constexpr Event InCreate = 0x100;
inline constexpr Event InDelete = 0x200;
inline constexpr Event InDeleteSelf = 0x400;
inline constexpr Event InMoveSelf = 0x800;

// The kernel dropped events because its queue was full. It cannot be asked
// for: every receiver gets it, whatever it asked for, once per directory it
// registered, with that directory's path (without the "/..." suffix). Changes
// anywhere below that directory may have been lost, so the receiver should
// rescan the directory as a whole.
inline constexpr Event InQOverflow = 0x4000;

// Generic kinds.
inline constexpr Event Create = 0x100000;
inline constexpr Event Remove = 0x200000;
inline constexpr Event Write = 0x400000;
inline constexpr Event Rename = 0x800000;

// Text form for debug output: the names of all bits in the set joined by
// "|", generic and internal names first; "" for the empty set.
std::string EventString(Event e);

// The union of a list of sets.
Event Union(const std::vector<Event>& events);

// The kernel's record of one event.
struct InotifyEvent {
  int32_t Wd = -1;  // watch descriptor
  uint32_t Mask = 0;
  uint32_t Cookie = 0;
};

// One event as the watch tree hands it to receivers.
class EventInfo {
 public:
  EventInfo() = default;
  EventInfo(notify::Event e, std::string path, InotifyEvent sys)
      : event_(e), path_(std::move(path)), sys_(sys) {}

  notify::Event Event() const { return event_; }
  // Absolute path of the entry concerned.
  const std::string& Path() const { return path_; }
  const InotifyEvent& Sys() const { return sys_; }
  // True when the entry concerned is a directory (the kernel says so).
  bool IsDir() const;
  // The set's text, ": \"", the path and "\"".
  std::string String() const;

  void SetEvent(notify::Event e) { event_ = e; }
  void SetPath(std::string p) { path_ = std::move(p); }

 private:
  notify::Event event_ = 0;
  std::string path_;
  InotifyEvent sys_;
};

// A receiver is its registrant's queue; the package sends on it without
// waiting (a full queue loses the event) and never closes it. Its identity
// is the registration's key.
using Receiver = std::shared_ptr<base::Chan<EventInfo>>;

// A filter on an absolute path: true leaves the entry out of a walk (not
// descended into, not watched).
using DoNotWatchFn = std::function<bool(std::string_view path)>;

}  // namespace tw::notify

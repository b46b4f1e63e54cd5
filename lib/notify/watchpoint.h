// The registrations at one watched directory (a watchpoint): which receiver
// asked for which event set, plus the total the kernel watch must cover.
// Owned by a tree node; changed only under the tree's write lock and read
// under its read lock. Dispatch never waits on a receiver.
#pragma once

#include <map>
#include <memory>

#include "base/chan.h"
#include "notify/event.h"

namespace tw::notify {

// Internal bits, never passed to the kernel.
inline constexpr Event kRecursive = 0x1000000;  // covers a whole directory tree
inline constexpr Event kOmit = 0x2000000;       // the tree's own receiver; never served
inline constexpr Event kInternal = kRecursive | kOmit;

// How a directory's kernel interest changes: old and new totals, internal
// bits cleared. (0, 0) means no change.
struct eventDiff {
  Event before = 0;
  Event after = 0;

  bool empty() const { return before == 0 && after == 0; }
  Event added() const { return after & ~before; }
  bool operator==(const eventDiff&) const = default;
};

// True when a receiver registered with s is served for an event with set x.
bool matches(Event s, Event x);

struct watchpoint {
  // receiver -> set; the null key holds the total (every set or'ed, omit
  // cleared). No receivers: no entries at all.
  std::map<Receiver, Event> m;

  eventDiff Add(const Receiver& c, Event e);
  eventDiff Del(const Receiver& c, Event e);
  // Hands ei to every receiver whose set matches its set or'ed with extra;
  // a receiver whose queue is full loses it.
  void Dispatch(const EventInfo& ei, Event extra) const;
  // The total without the internal bits.
  Event Total() const;
  // The total as stored, internal bits included (0 without entries).
  Event rawTotal() const;
  bool empty() const { return m.empty(); }
};

}  // namespace tw::notify

/*
 * Keeps the event sets of one directory's receivers and their or'ed total in one map. Add and Del
 * update both and return how the kernel's interest changed. Dispatch tests the total first, then
 * each receiver's own set.
 */
#include "notify/watchpoint.h"

#include "base/quote.h"
#include "notify/debug.h"

namespace tw::notify {

namespace {

eventDiff diff(Event before, Event after) {
  before &= ~kInternal;
  after &= ~kInternal;
  if (before == after) return {};
  return {before, after};
}

}  // namespace

// kOmit must be equal on both sides, and s must hold every bit of x. A recursive set thus serves a
// plain event, but a plain set does not serve a recursive one.
bool matches(Event s, Event x) { return (s & kOmit) == (x & kOmit) && (s & x) == x; }

eventDiff watchpoint::Add(const Receiver& c, Event e) {
  Event total = 0;
  if (auto it = m.find(nullptr); it != m.end()) total = it->second;
  m[c] |= e;
  m[nullptr] = (total | e) & ~kOmit;
  return diff(total, total | e);
}

eventDiff watchpoint::Del(const Receiver& c, Event e) {
  if (auto it = m.find(c); it != m.end()) {
    it->second &= ~e;
    if (it->second == 0) m.erase(it);
  }
  Event total = 0;
  if (auto it = m.find(nullptr); it != m.end()) {
    total = it->second;
    // The old total must go before the loop, or its bits would be or'ed into the new one and the
    // map would never become empty.
    m.erase(it);
  }
  Event now = 0;
  if (!m.empty()) {
    for (const auto& [r, set] : m) now |= set;
    now &= ~kOmit;
    m[nullptr] = now;
  }
  return diff(total, now);
}

void watchpoint::Dispatch(const EventInfo& ei, Event extra) const {
  const Event x = ei.Event() | extra;
  auto total = m.find(nullptr);
  // The total never holds kOmit, so an event with that bit stops here.
  if (total == m.end() || !matches(total->second, x)) return;
  for (const auto& [r, set] : m) {
    if (r == nullptr || !matches(set, x)) continue;
    if (!r->TrySend(ei)) {
      dbgprintf("dropped {} on {}: receiver too slow", EventString(ei.Event()),
                base::Quote(ei.Path()));
    }
  }
}

Event watchpoint::Total() const {
  auto it = m.find(nullptr);
  return it == m.end() ? 0 : it->second & ~kInternal;
}

Event watchpoint::rawTotal() const {
  auto it = m.find(nullptr);
  return it == m.end() ? 0 : it->second;
}

}  // namespace tw::notify

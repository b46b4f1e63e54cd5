/*
 * Turns event sets and single events into debug text and merges sets. One table of bits and names
 * drives the text, and the order of the table is the order of the output.
 */
#include "notify/event.h"

#include <iterator>
#include <string_view>

namespace tw::notify {

namespace {

struct named {
  Event bit;
  std::string_view text;
};

// Generic and internal names come first in the text form.
constexpr named kNames[] = {
    {Create, "notify.Create"},
    {Remove, "notify.Remove"},
    {Write, "notify.Write"},
    {Rename, "notify.Rename"},
    {0x1000000, "recursive"},
    {0x2000000, "omit"},
    {InAccess, "notify.InAccess"},
    {InModify, "notify.InModify"},
    {InAttrib, "notify.InAttrib"},
    {InCloseWrite, "notify.InCloseWrite"},
    {InCloseNowrite, "notify.InCloseNowrite"},
    {InOpen, "notify.InOpen"},
    {InMovedFrom, "notify.InMovedFrom"},
    {InMovedTo, "notify.InMovedTo"},
    {InCreate, "notify.InCreate"},
    {InDelete, "notify.InDelete"},
    {InDeleteSelf, "notify.InDeleteSelf"},
    {InMoveSelf, "notify.InMoveSelf"},
    {InQOverflow, "notify.InQOverflow"},
    {0x8000, "notify.InIgnored"},
};

constexpr uint32_t kInIsDir = 0x40000000;

}  // namespace

std::string EventString(Event e) {
  std::string s;
  for (const auto& n : kNames) {
    // Bits without an entry in the table are silently left out. For Create|InCreate, 0x100100, the
    // loop meets Create first and gives "notify.Create|notify.InCreate".
    if ((e & n.bit) != n.bit) continue;
    if (!s.empty()) s.push_back('|');
    s.append(n.text);
  }
  return s;
}

Event Union(const std::vector<Event>& events) {
  Event u = 0;
  for (Event e : events) u |= e;
  return u;
}

// Reads the kernel's mask and not the event set, so the answer stays the same after SetEvent.
bool EventInfo::IsDir() const { return (sys_.Mask & kInIsDir) != 0; }

std::string EventInfo::String() const {
  std::string s = EventString(event_);
  s.append(": \"").append(path_).append("\"");
  return s;
}

}  // namespace tw::notify

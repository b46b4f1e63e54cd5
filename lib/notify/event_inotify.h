// Translation between event sets and inotify's kernel masks, and the
// decoding of the kernel's event records. Internal to the component.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "notify/event.h"

namespace tw::notify {

// Kernel flags read from records.
inline constexpr uint32_t kInQOverflow = 0x4000;
inline constexpr uint32_t kInIgnored = 0x8000;  // the kernel dropped the watch
inline constexpr uint32_t kInIsDir = 0x40000000;

// Passed from the watcher to the tree only, never to receivers: the kernel
// dropped the watch of the directory at the event's path (it was deleted).
inline constexpr Event InIgnored = 0x8000;

// Bits a watch may ask for: the kernel kinds and the four generic kinds.
inline constexpr Event kWatchable = 0xFFF | Create | Remove | Write | Rename;

extern const base::Error errUnknownEvent;  // "notify: unknown event"

// The kernel mask for a set: kernel kinds as they are, generic kinds
// expanded (Create: 0x180, Remove: 0x600, Write: 0x2, Rename: 0x840).
uint32_t encode(Event e);

// Fills in ev's set from the set s that was asked for: the first generic
// kind of s (Create, Remove, Write, Rename) whose kernel bits occurred, or
// the empty set. When kernel kinds of s occurred, returns a copy of ev with
// those kinds as its set.
std::optional<EventInfo> decode(Event s, EventInfo* ev);

// Decodes one read of the inotify descriptor. Each record becomes an event
// with an empty set whose path is, for now, the record's name.
//
//   batch  = *record
//   record = wd:int32 mask:uint32 cookie:uint32 len:uint32 name:len*byte
//
// in the machine's byte order; name is padded with zero bytes, which are
// dropped. Fewer than 16 bytes give no event; a record whose name runs past
// the end ends the batch.
std::vector<EventInfo> decodeRecords(std::span<const uint8_t> buf);

}  // namespace tw::notify

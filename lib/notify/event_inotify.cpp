/*
 * Maps event sets to inotify masks and back, and cuts a buffer of inotify records into events.
 * decodeRecords leaves the set empty; decode fills it from the raw mask and the set asked for,
 * using the same table of generic kinds that encode expands.
 */
#include "notify/event_inotify.h"

#include <cstring>
#include <string>

namespace tw::notify {

const base::Error errUnknownEvent = base::NewError("notify: unknown event");

namespace {

struct generic {
  Event bit;
  uint32_t kernel;
};

// In the order decode tries them.
constexpr generic kGeneric[] = {
    {Create, InCreate | InMovedTo},
    {Remove, InDelete | InDeleteSelf},
    {Write, InModify},
    {Rename, InMovedFrom | InMoveSelf},
};

constexpr size_t kHeaderSize = 16;

}  // namespace

uint32_t encode(Event e) {
  // Keeps the twelve kernel kinds; the generic bits lie above them and enter the mask only in
  // expanded form.
  uint32_t mask = e & 0xFFF;
  for (const auto& g : kGeneric) {
    if (e & g.bit) mask |= g.kernel;
  }
  return mask;
}

std::optional<EventInfo> decode(Event s, EventInfo* ev) {
  const uint32_t mask = ev->Sys().Mask;
  std::optional<EventInfo> second;
  if (Event kinds = s & mask & 0xFFF; kinds != 0) {
    // Copied before ev changes, so one record can yield two events: asked for Create|InCreate with
    // mask 0x100, ev becomes Create and the copy InCreate.
    second = *ev;
    second->SetEvent(kinds);
  }
  Event own = 0;
  for (const auto& g : kGeneric) {
    if ((s & g.bit) && (mask & g.kernel)) {
      own = g.bit;
      break;
    }
  }
  ev->SetEvent(own);
  return second;
}

std::vector<EventInfo> decodeRecords(std::span<const uint8_t> buf) {
  std::vector<EventInfo> out;
  out.reserve(buf.size() / kHeaderSize);
  size_t off = 0;
  // off never passes the end, because a name is skipped only after its length was checked, so the
  // unsigned subtraction cannot wrap.
  while (buf.size() - off >= kHeaderSize) {
    int32_t wd;
    uint32_t mask, cookie, len;
    std::memcpy(&wd, buf.data() + off, 4);
    std::memcpy(&mask, buf.data() + off + 4, 4);
    std::memcpy(&cookie, buf.data() + off + 8, 4);
    std::memcpy(&len, buf.data() + off + 12, 4);
    off += kHeaderSize;
    if (len > buf.size() - off) break;
    std::string name(reinterpret_cast<const char*>(buf.data() + off), len);
    off += len;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    out.emplace_back(0, std::move(name), InotifyEvent{wd, mask, cookie});
  }
  return out;
}

}  // namespace tw::notify

/*
 * Decodes a bencoded tracker reply into a TrackerResponse, and holds the event names and the
 * per-folder device sets. One decoder walks the body from front to back; its position is the only
 * state that changes, and each successful read moves it past the value. DecodeTrackerResponse and
 * decodePeer hand callbacks to dict and list, which pick a field by its key and read or skip the
 * value. The first error travels up through the callbacks and ends the decoding, so the caller
 * gets a complete result or an error.
 */
#include "tracker/struct.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tw::tracker {

std::string_view EventName(AnnounceEvent e) {
  switch (e) {
    case kEventEmpty:
      return "empty";
    case kEventStarted:
      return "started";
    case kEventStopped:
      return "stopped";
    case kEventPaused:
      return "paused";
    case kEventCompleted:
      return "completed";
    default:
      return "unknown";
  }
}

// Looks the folder up with find, because operator[] would create an empty set and make Has() true.
// A set emptied here stays in the map, so Has() holds until Drop().
void folderDeviceSet::Remove(const std::string& folder, const protocol::DeviceID& d) {
  auto it = m_.find(folder);
  if (it != m_.end()) it->second.erase(d);
}

std::vector<protocol::DeviceID> folderDeviceSet::sortedDevices(const std::string& folder) const {
  auto it = m_.find(folder);
  if (it == m_.end()) return {};
  return {it->second.begin(), it->second.end()};  // std::set orders by bytes
}

// Bencode, as far as a reply needs it:
//   value  = int | string | list | dict
//   int    = "i" ["-"] digits "e"
//   string = digits ":" bytes        (digits give the byte count)
//   list   = "l" *value "e"
//   dict   = "d" *(string value) "e"
namespace {

const base::Error& errUndecodable() {
  static const base::Error e = base::NewError("undecodable tracker reply");
  return e;
}

// Drops the value and keeps the outcome, which is all skip() needs from a read.
template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

base::Error fail(std::string_view what, size_t at) {
  return base::Wrap(errUndecodable(), fmt::format("{} at offset {}", what, at));
}

// A failed read may leave pos_ in the middle of a value, so decoding does not go on after an
// error. string() returns a view into the input, which must outlive it; text() copies.
class decoder {
 public:
  explicit decoder(std::string_view in) : in_(in) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= in_.size(); }
  // The '\0' at the end starts no kind of value, so the readers can look ahead without a bounds
  // check of their own.
  char peek() const { return atEnd() ? '\0' : in_[pos_]; }

  base::Result<int64_t> integer() {
    const size_t start = pos_;
    if (peek() != 'i') return base::Fail(fail("integer expected", start));
    pos_++;
    size_t end = in_.find('e', pos_);
    if (end == std::string_view::npos) return base::Fail(fail("truncated integer", start));
    int64_t v = 0;
    auto text = in_.substr(pos_, end - pos_);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer counts too:
    // "i12x3e" gives 12 with p at the x and is refused. A number beyond int64_t sets ec.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
      return base::Fail(fail("bad integer", start));
    }
    pos_ = end + 1;
    return v;
  }

  base::Result<std::string_view> string() {
    const size_t start = pos_;
    if (!std::isdigit(static_cast<unsigned char>(peek()))) {
      return base::Fail(fail("string expected", start));
    }
    size_t colon = in_.find(':', pos_);
    if (colon == std::string_view::npos) return base::Fail(fail("truncated string", start));
    uint64_t n = 0;
    auto text = in_.substr(pos_, colon - pos_);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) {
      return base::Fail(fail("bad string length", start));
    }
    // Compares with the bytes left instead of adding n to the position, a sum that could wrap. In
    // "3:ab" the colon is at 1 and the size is 4, so 3 > 4 - 1 - 1 and the string is refused.
    if (n > in_.size() - colon - 1) return base::Fail(fail("string beyond the body", start));
    pos_ = colon + 1 + n;
    return in_.substr(colon + 1, n);
  }

  // Skips one value of any kind.
  base::Error skip(int depth) {
    // The input decides how deep containers nest, so this bound is what limits the recursion.
    if (depth > kMaxBencodeDepth) return fail("nesting too deep", pos_);
    switch (peek()) {
      case 'i':
        return errOf(integer());
      case 'l':
      case 'd': {
        const bool dict = peek() == 'd';
        pos_++;
        while (peek() != 'e') {
          if (atEnd()) return fail("truncated container", pos_);
          if (dict) {
            if (auto k = string(); !k) return k.error();
          }
          if (auto err = skip(depth + 1)) return err;
        }
        pos_++;
        return {};
      }
      default:
        return errOf(string());
    }
  }

  // Walks a dictionary, handing each key (lower-cased) to f, which must
  // consume the value.
  template <typename F>
  base::Error dict(int depth, F f) {
    if (depth > kMaxBencodeDepth) return fail("nesting too deep", pos_);
    if (peek() != 'd') return fail("dictionary expected", pos_);
    pos_++;
    while (peek() != 'e') {
      if (atEnd()) return fail("truncated dictionary", pos_);
      auto k = string();
      if (!k) return k.error();
      std::string key(*k);
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
      // A value that f left unread would be parsed as the next key.
      if (auto err = f(key)) return err;
    }
    pos_++;
    return {};
  }

  // Each call of f must read one element; without progress the loop would not end.
  template <typename F>
  base::Error list(int depth, F f) {
    if (depth > kMaxBencodeDepth) return fail("nesting too deep", pos_);
    if (peek() != 'l') return fail("list expected", pos_);
    pos_++;
    while (peek() != 'e') {
      if (atEnd()) return fail("truncated list", pos_);
      if (auto err = f()) return err;
    }
    pos_++;
    return {};
  }

  base::Error text(std::string& out) {
    auto s = string();
    if (!s) return s.error();
    out = *s;
    return {};
  }

  template <typename U>
  base::Error unsignedInt(U& out) {
    const size_t start = pos_;
    auto v = integer();
    if (!v) return v.error();
    // The sign is tested before the cast, since -1 would become the largest uint64_t and pass for
    // a 64-bit field. For a uint16_t, 70000 exceeds 65535 and fails, leaving out untouched.
    if (*v < 0 || static_cast<uint64_t>(*v) > std::numeric_limits<U>::max()) {
      return fail("integer out of range", start);
    }
    out = static_cast<U>(*v);
    return {};
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// depth is the level of the peer dictionary itself, so an unknown value inside it starts one
// deeper. Absent keys keep their defaults: "de" gives an empty Peer, not an error.
base::Error decodePeer(decoder& d, int depth, Peer& p) {
  return d.dict(depth, [&](const std::string& key) -> base::Error {
    if (key == "peer id") return d.text(p.DeviceID);
    if (key == "device name") return d.text(p.DeviceName);
    if (key == "ip") return d.text(p.IP);
    if (key == "port") return d.unsignedInt(p.Port);
    return d.skip(depth + 1);
  });
}

}  // namespace

// Depths are counted by hand: 1 for the reply, 2 for its values, 3 for a peer in the list. A
// repeated key overwrites the earlier value, except "peers", whose entries add up.
base::Result<TrackerResponse> DecodeTrackerResponse(std::string_view body) {
  decoder d(body);
  TrackerResponse r;
  auto err = d.dict(1, [&](const std::string& key) -> base::Error {
    if (key == "failure reason") return d.text(r.FailureReason);
    if (key == "warning message") return d.text(r.WarningMessage);
    if (key == "shield") {
      // Read with integer() rather than unsignedInt(), so a negative number sets Shield as well.
      auto v = d.integer();
      if (!v) return v.error();
      r.Shield = *v != 0;
      return {};
    }
    if (key == "interval") return d.unsignedInt(r.Interval);
    if (key == "min interval") return d.unsignedInt(r.MinInterval);
    if (key == "tracker id") return d.text(r.TrackerId);
    if (key == "complete") return d.unsignedInt(r.Complete);
    if (key == "incomplete") return d.unsignedInt(r.Incomplete);
    if (key == "peers6") return d.text(r.Peers6);
    if (key == "peers") {
      return d.list(2, [&]() -> base::Error {
        Peer p;
        if (auto e = decodePeer(d, 3, p)) return e;
        r.Peers.push_back(std::move(p));
        return {};
      });
    }
    return d.skip(2);
  });
  if (err) return base::Fail(err);
  return r;
}

}  // namespace tw::tracker

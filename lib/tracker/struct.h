// The records of the tracker exchange: the announce a client sends
// (ClientStatusReport), the decoded reply (TrackerResponse with its Peers)
// and the announce events. Plain copyable values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/deviceid.h"

namespace tw::tracker {

// One announce. InfoHash and PeerID hold 32 raw bytes each.
struct ClientStatusReport {
  std::string Event;
  std::string InfoHash;
  std::string PeerID;
  std::string DeviceName;
  std::string Version;
  uint16_t Port = 0;
  uint64_t Uploaded = 0;
  uint64_t Downloaded = 0;
  uint64_t Left = 0;
  uint64_t LSize = 0;
};

using AnnounceEvent = int32_t;
inline constexpr AnnounceEvent kEventEmpty = 0;
inline constexpr AnnounceEvent kEventStarted = 1;
inline constexpr AnnounceEvent kEventStopped = 2;
inline constexpr AnnounceEvent kEventPaused = 3;
inline constexpr AnnounceEvent kEventCompleted = 4;
// "empty", "started", "stopped", "paused", "completed"; "unknown" otherwise.
std::string_view EventName(AnnounceEvent e);

// One entry of a reply's "peers". DeviceID holds the raw "peer id" bytes.
struct Peer {
  std::string DeviceID;
  std::string DeviceName;
  std::string IP;
  uint16_t Port = 0;
};

struct TrackerResponse {
  std::string FailureReason;
  std::string WarningMessage;
  bool Shield = false;
  uint64_t Interval = 0;
  uint64_t MinInterval = 0;
  std::string TrackerId;
  uint64_t Complete = 0;
  uint64_t Incomplete = 0;
  std::vector<Peer> Peers;
  std::string Peers6;
};

// The deepest nesting of lists and dictionaries a reply may have.
inline constexpr int kMaxBencodeDepth = 32;

// Decodes a reply: one bencoded dictionary whose keys are matched ignoring
// case; unknown keys are skipped whatever they hold. A known key holding
// another kind, a truncated or overlong value, an integer beyond 64 bits or
// nesting deeper than kMaxBencodeDepth makes the reply undecodable.
// "shield" set by any integer other than 0.
base::Result<TrackerResponse> DecodeTrackerResponse(std::string_view body);

// Per folder ID, the devices a reply never drops from the folder's list.
// Not locked: the service guards it.
class folderDeviceSet {
 public:
  void Add(const std::string& folder, const protocol::DeviceID& d) { m_[folder].insert(d); }
  // Removes the device when the folder has a set.
  void Remove(const std::string& folder, const protocol::DeviceID& d);
  void Drop(const std::string& folder) { m_.erase(folder); }
  bool Has(const std::string& folder) const { return m_.contains(folder); }
  // The folder's devices in ascending byte order; empty without a set.
  std::vector<protocol::DeviceID> sortedDevices(const std::string& folder) const;

 private:
  std::map<std::string, std::set<protocol::DeviceID>> m_;
};

}  // namespace tw::tracker

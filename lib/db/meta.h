// metadataTracker: one folder's counts, kept in memory and stored under the
// folder's KeyKindFolderMeta key: per device the files, directories,
// symlinks and deleted entries it has, their bytes and the highest sequence
// seen, and the same for the global winners under globalDeviceID. The local
// device's entry also hands out the local sequence numbers. Owned by the
// folder's FileSet, whose update lock serialises every change; the tracker's
// own lock lets sizes and sequences be read at any time. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/structs.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::db {

class Instance;

// The pseudo-device whose counts are those of the records heading the
// global version lists; no real device has this ID.
inline constexpr protocol::DeviceID globalDeviceID{[] {
  std::array<uint8_t, protocol::DeviceID::kLength> b{};
  b.fill(0xF8);
  return b;
}()};

// What a record contributes to a device's counts.
struct countedRecord {
  bool invalid = false;
  bool deleted = false;
  bool directory = false;
  bool symlink = false;
  int64_t size = 0;  // FileSize: 0 when deleted, 128 for directories and symlinks
  int64_t sequence = 0;
};

// For FileInfo, FileInfoTruncated and FileIntf alike.
template <typename F>
countedRecord countOf(const F& f) {
  return {f.IsInvalid(), f.IsDeleted(), f.IsDirectory(),
          f.IsSymlink(), f.FileSize(),  f.SequenceNo()};
}

class metadataTracker {
 public:
  metadataTracker() = default;
  metadataTracker(const metadataTracker&) = delete;
  metadataTracker& operator=(const metadataTracker&) = delete;

  // Adds the record to the device's counts and raises the device's sequence
  // to the record's. An invalid record counts for nothing.
  template <typename F>
  void addFile(const protocol::DeviceID& dev, const F& f) {
    add(dev, countOf(f));
  }
  // Subtracts the record. A count that would fall below 0 stays at 0 and
  // marks the counts for a rebuild (Created becomes 0); Bytes is not
  // clamped. An invalid record counts for nothing.
  template <typename F>
  void removeFile(const protocol::DeviceID& dev, const F& f) {
    remove(dev, countOf(f));
  }
  // Zeroes the device's counts and sequence.
  void resetAll(const protocol::DeviceID& dev);
  // Zeroes the device's counts and keeps its sequence.
  void resetCounts(const protocol::DeviceID& dev);
  // Raises the device's sequence to at least seq.
  void raiseSequence(const protocol::DeviceID& dev, int64_t seq);

  // A copy of the device's counts; all zero when it has none (which creates
  // nothing).
  db::Counts Counts(const protocol::DeviceID& dev) const;
  // Raises the device's sequence by one and returns it; the first is 1.
  int64_t nextSeq(const protocol::DeviceID& dev);
  // The remote devices with a sequence above 0, in entry order.
  std::vector<protocol::DeviceID> devices() const;

  // When the counts were last built from scratch; the Unix epoch when never
  // or after a repair.
  base::Time Created() const;
  void SetCreated(const base::Time& now);
  // Makes the next opening of the folder rebuild the counts.
  void markStale();

  std::vector<uint8_t> Marshal() const;
  // Replaces the counts by the decoded set. Fails on a decoding error or an
  // entry whose device ID is not 32 bytes; the tracker is then unchanged.
  base::Error Unmarshal(std::span<const uint8_t> data);
  // Stores the counts under the folder's KeyKindFolderMeta key.
  base::Error toDB(Instance& db, std::string_view folder) const;
  // Loads them; fails when none are stored (ErrNotFound) or they do not
  // decode.
  base::Error fromDB(Instance& db, std::string_view folder);

 private:
  void add(const protocol::DeviceID& dev, const countedRecord& r);
  void remove(const protocol::DeviceID& dev, const countedRecord& r);
  db::Counts& entry(const protocol::DeviceID& dev);  // mut_ held for writing

  mutable sync::RWMutex mut_;
  CountsSet counts_;  // guarded by mut_
  std::unordered_map<protocol::DeviceID, size_t> indexes_;
};

}  // namespace tw::db

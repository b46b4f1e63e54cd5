// FileSet: one folder's view of the index database, the only way the model
// and the folder runners read or change that folder's file records. The
// model keeps one per folder. Borrows the Instance, which must outlive it,
// and shares the folder's filesystem. Safe from any thread: the writing
// operations (Update, Drop, DropFiles) are serialised by the set's own
// lock; the reading operations take none and each walk reads one snapshot,
// so a reader beside a writer may see some of an update's steps and not yet
// the others. Names and prefixes are brought into NFC form first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "db/blockmap.h"
#include "db/leveldb_dbinstance.h"
#include "db/meta.h"
#include "db/structs.h"
#include "fs/filesystem.h"
#include "fs/mtimefs.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::db {

// Stored counts older than this are recalculated when a FileSet is made.
inline constexpr base::Duration kDefaultRecheckInterval = base::Hours(30 * 24);

// The recheck interval for a QMRECHECKDBEVERY value: a duration such as
// "720h" or "1h30m"; unset or unparsable keeps the default.
base::Duration parseRecheckInterval(const char* env);
// The process's recheck interval, read from the environment on first use.
base::Duration databaseRecheckInterval();

struct FileSetOptions {
  base::Clock* clock = nullptr;  // ages of the stored counts; RealClock() when null
  std::optional<base::Duration> recheckInterval;  // databaseRecheckInterval() when unset
};

class FileSet {
 public:
  // Numbers the folder and loads its stored counts, or recalculates them
  // when they are missing, unreadable or older than the recheck interval.
  // Never fails (a store that cannot take the folder's numbering entry ends
  // the process, as a failed write does).
  FileSet(std::string folder, std::shared_ptr<fs::Filesystem> fs, Instance& db,
          const FileSetOptions& opts = {});
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // ---- Writing ----

  // Merges the records into the device's records of the folder; the
  // caller's list is left as it was. For the local device a record equal
  // in version and invalid flag to the stored one is dropped, and every
  // other gets the next local sequence number.
  void Update(const protocol::DeviceID& device, const std::vector<protocol::FileInfo>& fs);
  // Update of the local device's record of f's name, made only while the
  // stored record still has the given sequence: one stored since (by a pull
  // or a scan) describes the disk as it is now and stays. True when stored;
  // false when the record changed or there is none.
  bool UpdateLocalIfSequence(const protocol::FileInfo& f, int64_t sequence);
  // Removes every record of the device. The local device keeps its
  // sequence counter, so new local records continue the numbering.
  void Drop(const protocol::DeviceID& device);
  // Removes the device's records of the given names.
  void DropFiles(const protocol::DeviceID& device, const std::vector<protocol::FileInfo>& fs);

  // ---- Identity and counts ----

  // The device's index ID for this folder, 0 when none is stored; the local
  // device gets a new random one stored on first use.
  protocol::IndexID IndexID(const protocol::DeviceID& device);
  // Stores a remote device's index ID; for the local device it ends the
  // process.
  void SetIndexID(const protocol::DeviceID& device, protocol::IndexID id);
  // The last local sequence handed out, or a remote device's highest
  // counted sequence; 0 for a device without counts.
  int64_t Sequence(const protocol::DeviceID& device) const;
  Counts LocalSize() const;
  Counts GlobalSize() const;
  // The remote devices with a sequence above 0.
  std::vector<protocol::DeviceID> ListDevices() const;
  // A modification-time overlay over the folder's filesystem that stores
  // into this database under the folder's KeyKindMtimes namespace.
  std::shared_ptr<fs::MtimeFS> MtimeFS() const;
  // Counts the writes after which the local device may need something: an
  // update that left the local device's entry of some name older than the
  // name's global version (or left it none), and every removal. Each is
  // counted once its records are written, so a walk of the local device's
  // need that begins after reading the count sees what it counts: while the
  // count stays the same, a walk that found nothing needed would again.
  uint64_t LocalNeedChanges() const { return localNeedChanges_.load(std::memory_order_acquire); }

  // ---- Reading (each walk ends at the callback's first false) ----

  void WithNeed(const protocol::DeviceID& device, const Iterator& fn);
  void WithNeedTruncated(const protocol::DeviceID& device, const Iterator& fn);
  void WithHave(const protocol::DeviceID& device, const Iterator& fn);
  void WithHaveTruncated(const protocol::DeviceID& device, const Iterator& fn);
  void WithPrefixedHaveTruncated(const protocol::DeviceID& device, std::string_view prefix,
                                 const Iterator& fn);
  // The local records whose sequence is at least startSeq, rising.
  void WithHaveSequence(int64_t startSeq, const Iterator& fn);
  void WithGlobal(const Iterator& fn);
  void WithGlobalTruncated(const Iterator& fn);
  void WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn);
  std::optional<protocol::FileInfo> Get(const protocol::DeviceID& device, std::string_view name);
  // The local records of the names directly below dir ("" or "." for the
  // folder root), as Get reads each, in name order, each with the last
  // element of its name as Get looks it up: one walk of the index instead
  // of a look-up per name. Nothing when there are more than max.
  std::optional<Instance::Children> LocalChildren(std::string_view dir, size_t max);
  std::optional<protocol::FileInfo> GetGlobal(std::string_view name);
  std::optional<FileInfoTruncated> GetGlobalTruncated(std::string_view name);
  // The devices holding the global version of the name, not invalid.
  std::vector<protocol::DeviceID> Availability(std::string_view name);

  const std::string& Folder() const { return folder_; }

 private:
  // The local branch of Update, under updateMutex_; fs is consumed. Returns
  // whether the local device may newly need something.
  bool updateLocalLocked(std::vector<protocol::FileInfo>& fs);
  void loadCounts(base::Clock& clock, base::Duration recheck);
  void recalcCounts(base::Clock& clock, int64_t storedLocalSeq);
  void storeCounts();
  std::string logName() const { return db_.folderLogName(folder_); }

  // Set at construction.
  const std::string folder_;
  const std::shared_ptr<fs::Filesystem> fs_;
  Instance& db_;
  std::string mtimesPrefix_;
  std::unique_ptr<BlockMap> blockmap_;
  // Replaced only while the set is made; its own lock guards the counts.
  std::unique_ptr<metadataTracker> meta_;

  // Serialises Update, Drop and DropFiles.
  sync::Mutex updateMutex_;
  std::atomic<uint64_t> localNeedChanges_{0};
};

std::unique_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<fs::Filesystem> fs,
                                    Instance& db, const FileSetOptions& opts = {});

// Removes all data of the folder: device records, sequence entries, global
// lists, stored modification times, stored counts, index IDs and block map.
// The folder's number stays. A FileSet of the folder must not be used after.
void DropFolder(Instance& db, std::string_view folder);

}  // namespace tw::db

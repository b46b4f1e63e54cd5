// Instance: the opened index database, one per process. Start-up owns it;
// the model, every FileSet and the statistics borrow it and must not outlive
// it. It holds the store, the persistent numbering of folder and device IDs
// that keeps keys short, and builds and reads every kind of key. Safe from
// any thread.
//
// Devices are passed as their 32 ID bytes (deviceBytes), the local device's
// records under LocalDeviceID; folders as their ID bytes.
//
// Key layout (numbers 4 bytes big-endian, sequences 8 bytes big-endian
// two's complement, names to the end of the key):
//   0  KeyKindDeviceFile       folder, device, name     -> FileInfo
//   1  KeyKindGlobal           folder, name             -> VersionList
//   2  KeyKindBlock            folder, hash[32], name   -> block index
//   3  KeyKindDeviceStatistic  device ID text, stat     -> (namespace)
//   4  KeyKindFolderStatistic  folder ID, stat          -> (namespace)
//   5  KeyKindMtimes           folder, name             -> (namespace)
//   6  KeyKindFolderIndex      folder, 00 00 00 00      -> folder ID bytes
//   7  KeyKindDeviceIndex      device, 00 00 00 00      -> 32 device ID bytes
//   8  KeyKindIndexID          device, folder           -> IndexID (8 bytes)
//   9  KeyKindFolderMeta       folder                   -> CountsSet
//   10 KeyKindVersionInfo      record name              -> (namespace)
//   11 KeyKindSequence         folder, sequence         -> KeyKindDeviceFile key
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/leveldb.h"
#include "db/structs.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::db {

inline constexpr uint8_t KeyKindDeviceFile = 0;
inline constexpr uint8_t KeyKindGlobal = 1;
inline constexpr uint8_t KeyKindBlock = 2;
inline constexpr uint8_t KeyKindDeviceStatistic = 3;
inline constexpr uint8_t KeyKindFolderStatistic = 4;
inline constexpr uint8_t KeyKindMtimes = 5;
inline constexpr uint8_t KeyKindFolderIndex = 6;
inline constexpr uint8_t KeyKindDeviceIndex = 7;
inline constexpr uint8_t KeyKindIndexID = 8;
inline constexpr uint8_t KeyKindFolderMeta = 9;
inline constexpr uint8_t KeyKindVersionInfo = 10;
inline constexpr uint8_t KeyKindSequence = 11;

inline constexpr size_t keyPrefixLen = 1;
inline constexpr size_t keyFolderLen = 4;
inline constexpr size_t keyDeviceLen = 4;
inline constexpr size_t keySequenceLen = 8;

// Appends v as the 4 big-endian bytes of a key's number.
inline void appendUint32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}

// The options the index database opens its store with. A write buffer,
// table blocks and tables larger than the store's defaults let a scan of
// many new files store them several times as fast (fewer level-0 tables to
// compact, so fewer writes held back; fewer blocks to search). The memory
// the larger buffer takes is made up for by reading tables instead of
// mapping them (OpenLevelDB).
inline constexpr int kMaxOpenFiles = 100;
inline constexpr size_t kWriteBufferBytes = 16 << 20;
inline constexpr size_t kBlockBytes = 16 << 10;
inline constexpr size_t kTableBytes = 8 << 20;

// The 32 bytes of a device ID, as keys and stored records take them.
inline std::string_view deviceBytes(const protocol::DeviceID& id) {
  return {reinterpret_cast<const char*>(id.Bytes().data()), id.Bytes().size()};
}

class metadataTracker;

// The callback of the record walks: true to go on, false to stop at once.
using Iterator = std::function<bool(FileIntf f)>;
// The callback of the folder walk: the device's 32 bytes and its record.
using FolderIterator = std::function<bool(std::string_view device, FileInfoTruncated f)>;

// A persistent two-way numbering of byte strings (folder IDs or device IDs),
// stored under one key kind. Numbers are handed out in order of first use and
// never reused; gaps in the stored numbers are kept.
class smallIndex {
 public:
  smallIndex(Store& store, uint8_t prefix) : store_(store), prefix_(prefix) {}
  smallIndex(const smallIndex&) = delete;
  smallIndex& operator=(const smallIndex&) = delete;

  // Reads every stored entry of the prefix.
  base::Error load();
  // The value's number; a new value gets the next number, stored at once.
  // Fails, numbering nothing, when that entry cannot be stored.
  base::Result<uint32_t> ID(std::string_view val);
  // A copy of the value with that number.
  std::optional<std::string> Val(uint32_t id) const;
  // Every numbered value, by number.
  std::vector<std::string> Vals() const;

 private:
  base::Error storeEntry(uint32_t id, std::string_view val);

  // Set at construction.
  Store& store_;
  const uint8_t prefix_;

  // Guarded by mut_, which is held across the store write of a new entry so
  // that two callers numbering the same new value get one number.
  mutable sync::Mutex mut_;
  std::unordered_map<uint32_t, std::string> id2val_;
  std::map<std::string, uint32_t, std::less<>> val2id_;
  uint64_t nextID_ = 0;  // 2^32 once every number is taken
};

class Instance;

// How Open reaches the store; a seam for tests. `recover` repairs the store
// in place and opens it.
struct StoreOpener {
  std::function<base::Result<std::unique_ptr<Store>>(const std::string& path)> open;
  std::function<base::Result<std::unique_ptr<Store>>(const std::string& path)> recover;
};

// The LevelDB store with the index database's options.
StoreOpener LevelDBOpener();

// Opens or creates the database in the directory path. A store reported as
// corrupted is repaired; one that stays corrupted is removed and created
// afresh (logged at info level). A store held by another process fails with
// an error whose cause is ErrLocked.
base::Result<std::unique_ptr<Instance>> Open(const std::string& path);
base::Result<std::unique_ptr<Instance>> openWith(const std::string& path,
                                                 const StoreOpener& opener);

class Instance {
 public:
  // Closes the store. The daemon never does; tests reopen.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Store operations written by read-write transactions since opening.
  int64_t Committed() const { return committed_.load(); }
  // The directory the store was opened at.
  const std::string& Location() const { return location_; }

  // Delete the stored index IDs of the local device, or of every other
  // device, in all folders; peers then exchange full indexes. A failed batch
  // write ends the process.
  void DropLocalDeltaIndexIDs() { dropDeltaIndexIDs(true); }
  void DropRemoteDeltaIndexIDs() { dropDeltaIndexIDs(false); }

  // Brings a store of an older schema to the current one (2): from 0, drops
  // records whose names begin with "/", gives old symlink kinds the type
  // SYMLINK and enters invalid records into the version lists; from 1 (and
  // after that), builds the local sequence index. Runs at start-up before
  // any FileSet exists; a store at 2 is left alone.
  void UpdateSchema();
  // The folders that have global version lists, sorted by their bytes.
  std::vector<std::string> ListFolders();

  // How log lines name a folder: a secret folder's ID is its secret text,
  // which must never reach a log, so a folder whose ID parses as a folder
  // secret goes by the secret's hash; any other by its ID. Plain, and in
  // double quotes.
  std::string folderLogName(std::string_view folder) const;
  std::string logFolder(std::string_view folder) const;

  // ---- The rest is for the database component itself. ----

  Store& store() { return *store_; }
  void addCommitted(int64_t ops) { committed_.fetch_add(ops); }
  smallIndex& folderIdx() { return folderIdx_; }
  smallIndex& deviceIdx() { return deviceIdx_; }

  // Key builders. Each numbers a folder or device it has not seen yet, which
  // stores the numbering entry; they fail only when that store fails. The
  // ...Into forms build into buf, reusing its capacity.
  base::Result<std::string> deviceKey(std::string_view folder, std::string_view device,
                                      std::string_view name);
  base::Error deviceKeyInto(std::string& buf, std::string_view folder, std::string_view device,
                            std::string_view name);
  base::Result<std::string> globalKey(std::string_view folder, std::string_view name);
  base::Error globalKeyInto(std::string& buf, std::string_view folder, std::string_view name);
  base::Result<std::string> sequenceKey(std::string_view folder, int64_t seq);
  base::Error sequenceKeyInto(std::string& buf, std::string_view folder, int64_t seq);
  base::Result<std::string> indexIDKey(std::string_view device, std::string_view folder);
  // The 5-byte prefix of the folder's stored modification times.
  base::Result<std::string> mtimesKey(std::string_view folder);
  // Whether anything may be stored under a folder's modification-time
  // prefix: false while nothing was there when first asked and nothing
  // was stored since through the flag's holders, which set it before they
  // store. One flag per prefix, shared by every view of it.
  std::shared_ptr<std::atomic<bool>> mtimesInUse(const std::string& prefix);
  base::Result<std::string> folderMetaKey(std::string_view folder);

  // Key readers; they never number anything. A kind-0 key must be at least
  // 9 bytes (walks over a folder or device prefix guarantee it); a number
  // without a numbering entry ends the process.
  std::string deviceKeyFolder(std::string_view key) const;
  std::string deviceKeyDevice(std::string_view key) const;
  static std::string_view deviceKeyName(std::string_view key);
  // The folder of a kind-1 key; none when the number is unknown.
  std::optional<std::string> globalKeyFolder(std::string_view key) const;
  static std::string_view globalKeyName(std::string_view key);
  // The device of a kind-8 key; none when the number is unknown.
  std::optional<std::string> indexIDDevice(std::string_view key) const;

  // The stored index ID of (device, folder); 0 when none is stored or the
  // stored value is not 8 bytes. Fails only when numbering fails.
  base::Result<protocol::IndexID> getIndexID(std::string_view device, std::string_view folder);
  // Stores the index ID with a direct put; a failed put ends the process.
  base::Error setIndexID(std::string_view device, std::string_view folder, protocol::IndexID id);
  // Deletes the stored index IDs of every device in the folder, so that the
  // local device's next one is new.
  base::Error dropIndexIDs(std::string_view folder);

  // The 5-byte prefix of one folder's keys of the given kind.
  base::Result<std::string> folderPrefixKey(uint8_t kind, std::string_view folder);

  // Deletes every key that begins with prefix, in one batch.
  void dropPrefix(std::string_view prefix);
  base::Error dropMtimes(std::string_view folder);
  base::Error dropFolderMeta(std::string_view folder);

  // ---- Record merge and sequence index (leveldb_transactions.cpp) ----
  // A key that cannot be built on these paths (its numbering entry cannot
  // be stored) ends the process, as a failed batch write does.

  // Merges one device's records into the folder in one read-write
  // transaction: a record whose stored counterpart has the same version and
  // invalid flag is passed over; any other replaces it, moves the device's
  // counts from the old record to the new one and updates the name's
  // version list and the global counts. Of a name given more than once only
  // the last record is merged. Sequences are stored as given. True when a
  // merged record left the local device behind the name's global version
  // (or without one), so that it may need the name; written by then.
  bool updateFiles(std::string_view folder, std::string_view device,
                   std::span<const protocol::FileInfo> fs, metadataTracker& meta);
  // The same for the local device, whose sequence index changes in the same
  // transaction: each merged record's entry is written, and the entry of
  // the record it replaces deleted, in the same atomic piece as the record.
  // The caller has read the stored records already: stored[i] is fs[i]'s
  // or null (names are distinct), read under the folder's update lock.
  bool updateLocalFiles(std::string_view folder, std::span<const protocol::FileInfo> fs,
                        std::span<const protocol::FileInfo* const> stored, metadataTracker& meta);
  // Write or delete the local device's sequence entries of the records.
  void addSequences(std::string_view folder, std::span<const protocol::FileInfo> fs);
  void removeSequences(std::string_view folder, std::span<const protocol::FileInfo> fs);

  // ---- Queries (leveldb_dbinstance.cpp) ----
  // None fails: damaged records and lists are skipped after a debug line,
  // and a key that cannot be built reads as nothing. A walk holds one
  // snapshot and calls the callback on the caller's thread.

  // One record by its device key, read live; truncated or full.
  std::optional<FileIntf> getFileTrunc(std::string_view key, bool truncate);
  std::optional<protocol::FileInfo> getFile(std::string_view key);
  std::optional<FileInfoTruncated> getTruncated(std::string_view key);
  // The records under many keys, each as getFile reads it, handed to
  // fn(i, record of keys[i]) in key order; faster than a getFile each when
  // the keys lie close together (GetMany).
  using FilesFn = std::function<void(size_t i, std::optional<protocol::FileInfo> f)>;
  void getFiles(std::span<const std::string> keys, const FilesFn& fn);
  // The record heading the name's version list.
  std::optional<FileIntf> getGlobal(std::string_view folder, std::string_view name, bool truncate);
  // The devices whose valid entries carry the global version, in list order.
  std::vector<protocol::DeviceID> availability(std::string_view folder, std::string_view name);
  // The device's records in name order. A non-empty prefix P gives the
  // record of P itself first (truncated), then those of the names below P/.
  void withHave(std::string_view folder, std::string_view device, std::string_view prefix,
                bool truncate, const Iterator& fn);
  // The device's records of the names directly below dir ("" for the
  // folder root), full, each with its name's last element as stored, in
  // name order; nothing when there are more than max or the walk fails.
  // Subdirectories' contents are passed over, not read.
  using Children = std::vector<std::pair<std::string, protocol::FileInfo>>;
  std::optional<Children> children(std::string_view folder, std::string_view device,
                                   std::string_view dir, size_t max);
  // The local device's records by rising sequence from startSeq, full.
  void withHaveSequence(std::string_view folder, int64_t startSeq, const Iterator& fn);
  // The global record of every name in name order (prefix as in withHave).
  void withGlobal(std::string_view folder, std::string_view prefix, bool truncate,
                  const Iterator& fn);
  // The records the device needs: for each name whose global version the
  // device lacks or has older or concurrent, the record of the first valid,
  // readable entry carrying the global version; a deleted one only when the
  // device has an entry for the name.
  void withNeed(std::string_view folder, std::string_view device, bool truncate,
                const Iterator& fn);
  // Every record of every device in the folder, truncated, in key order.
  // Records named "", ".", ".." or "/" are deleted with their list entries
  // (logged at info level) instead of being given out.
  void withAllFolderTruncated(std::string_view folder, const FolderIterator& fn);
  // The highest sequence in the folder's sequence index; 0 when empty.
  int64_t lastSequence(std::string_view folder);

  // ---- Maintenance ----
  // Deletes the folder's device records, sequence entries and global
  // lists. Failed deletions are logged, not returned.
  void dropFolder(std::string_view folder);
  // Deletes the device's records of the folder and its entries in the
  // folder's lists, the global counts of meta following; the device's own
  // counts are left to the caller.
  void dropDeviceFolder(std::string_view device, std::string_view folder, metadataTracker& meta);
  // Drops the list entries whose device has no record of the name, and adds
  // the record heading each list to the global counts of a fresh tracker.
  void checkGlobals(std::string_view folder, metadataTracker& meta);

 private:
  friend base::Result<std::unique_ptr<Instance>> openWith(const std::string&, const StoreOpener&);
  Instance(std::unique_ptr<Store> store, std::string location);
  void dropDeltaIndexIDs(bool local);
  // known: the stored records of fs (aligned, null for none, names
  // distinct), or empty to read them here.
  bool mergeFiles(std::string_view folder, std::string_view device,
                  std::span<const protocol::FileInfo> fs,
                  std::span<const protocol::FileInfo* const> known, metadataTracker& meta,
                  bool withSequences);
  void updateSchema0to1();
  void updateSchema1to2();

  // Set at construction.
  std::unique_ptr<Store> store_;
  const std::string location_;
  smallIndex folderIdx_;
  smallIndex deviceIdx_;

  std::atomic<int64_t> committed_{0};

  // Log names of the folders met so far (one per folder, so bounded by
  // the configuration); parsing a secret is too slow for every line.
  mutable sync::Mutex logNameMut_;
  mutable std::unordered_map<std::string, std::string> logNames_;  // guarded by logNameMut_

  sync::Mutex mtimesMut_;
  // Per prefix, bounded by the folders; guarded by mtimesMut_.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> mtimesInUse_;
};

}  // namespace tw::db

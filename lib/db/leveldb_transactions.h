// Transactions of the index database and the global version lists. A
// read-only transaction reads one snapshot taken when it begins. A
// read-write transaction adds a write batch that reaches the store in
// pieces: whenever checkFlush finds more than 64 operations, and once more
// on close; each piece is atomic on its own. Its snapshot is never renewed,
// so its own snapshot reads do not see its earlier pieces, while getFile
// reads the live store. A transaction belongs to the thread that began it
// and must not outlive the Instance. Closing happens on destruction at the
// latest.
//
// A global version list holds one entry per device that has a record of the
// name, the winning version first; it is never stored empty. The list
// operations read a list as this transaction left it (its pending and
// written changes over the live store), not from the snapshot, so that two
// changes of one list in one transaction both hold. Writers of one folder's
// lists hold that folder's file-set update lock, since a list is read and
// written back whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/leveldb.h"
#include "db/structs.h"
#include "protocol/bep.h"

namespace tw::db {

class Instance;
class metadataTracker;

// Ends the process: a key of a known folder or device could not be built,
// so the numbering of the database is broken.
[[noreturn]] void keyFailure(const base::Error& err);

// A batch is written once it holds more than this many operations.
inline constexpr size_t flushThreshold = 64;

class readOnlyTransaction {
 public:
  explicit readOnlyTransaction(Instance& db);
  virtual ~readOnlyTransaction();
  readOnlyTransaction(const readOnlyTransaction&) = delete;
  readOnlyTransaction& operator=(const readOnlyTransaction&) = delete;

  // Releases the snapshot; later calls do nothing.
  virtual void close();

  // Reads from the snapshot.
  base::Result<std::string> get(std::string_view key);
  std::unique_ptr<StoreIterator> newIterator(const Range& range);

  Instance& db() { return db_; }
  const Snapshot* snapshot() const { return snap_.get(); }

  // The device's record of name, read from the live store (not from the
  // snapshot): it sees every written piece, but not this transaction's
  // pending operations. Nothing when missing, unreadable ("surprise error:")
  // or undecodable ("unmarshal error:", both at debug level).
  std::optional<protocol::FileInfo> getFile(std::string_view folder, std::string_view device,
                                            std::string_view name);
  // The same in the truncated form, for counting.
  std::optional<FileInfoTruncated> getFileTrunc(std::string_view folder, std::string_view device,
                                                std::string_view name);

 protected:
  Instance& db_;
  std::unique_ptr<Snapshot> snap_;
  std::string keyBuf_;  // reused by the live record reads
};

class readWriteTransaction : public readOnlyTransaction {
 public:
  explicit readWriteTransaction(Instance& db);
  // Closes: writes what is left.
  ~readWriteTransaction() override;

  void Put(std::string_view key, std::string_view value) { batch_.Put(key, value); }
  void Delete(std::string_view key) { batch_.Delete(key); }
  // Writes and empties the batch when it holds more than flushThreshold
  // operations.
  void checkFlush();
  // Writes the batch and counts its operations as committed; the batch is
  // not emptied. A failed write ends the process (earlier pieces stay).
  void flush();
  // flush, then release the snapshot; later calls do nothing.
  void close() override;

  size_t pending() const { return batch_.Len(); }

  // Stores the device's full record under its device key.
  void insertFile(std::string_view deviceKey, std::string_view folder, std::string_view device,
                  const protocol::FileInfo& f);
  // Places the device's version of f in the name's version list: after
  // removing the device's old entry, in front of the first entry that is
  // older, equal (unless f is invalid) or concurrent and beaten by f, else
  // at the end. False when the list already held exactly this version and
  // invalid flag (nothing written). With a tracker, the global counts
  // follow the head of the list: when the head changes, the old head's
  // record is subtracted and the new head's added.
  bool updateGlobal(std::string_view globalKey, std::string_view folder, std::string_view device,
                    const protocol::FileInfo& f, metadataTracker* meta);
  // The same with the list already read: stored is what the list read
  // would give (the value, ErrNotFound or another read error) and must
  // still hold, so this transaction has not written the list since.
  bool updateGlobal(std::string_view globalKey, const base::Result<std::string>& stored,
                    std::string_view folder, std::string_view device, const protocol::FileInfo& f,
                    metadataTracker* meta);
  // Removes the device's entry from the name's version list; a list left
  // empty is deleted. With a tracker, removing the head subtracts its record
  // and adds the new head's; a head whose record cannot be read is removed
  // all the same and marks the counts for a rebuild.
  void removeFromGlobal(std::string_view globalKey, std::string_view folder,
                        std::string_view device, std::string_view name, metadataTracker* meta);

  // Whether an updateGlobal of this transaction left a list whose head the
  // local device's entry is not at least as new as (or that has none): the
  // local device may need that name now.
  bool localMayNeed() const { return localMayNeed_; }

 private:
  // A list written since the last piece went out.
  struct pendingList {
    std::string key;
    std::string value;
    bool deleted = false;
  };
  base::Result<std::string> getList(std::string_view key);
  void putList(std::string_view key, const VersionList& vl);
  void deleteList(std::string_view key);
  pendingList& notePending(std::string_view key);
  // Inserts the device's entry for f where the ordering rule places it and
  // returns its position.
  size_t insertVersion(VersionList& vl, std::string_view folder, std::string_view device,
                       const protocol::FileInfo& f);
  // The list of the name as the devices' stored records (all but `except`)
  // make it.
  VersionList rebuildList(std::string_view folder, std::string_view except, std::string_view name);

  WriteBatch batch_;
  bool closed_ = false;
  std::vector<uint8_t> enc_;  // reused encoding buffer
  // The lists in the unwritten batch: the first npending_ entries, newest
  // last; the strings keep their capacity from piece to piece.
  std::vector<pendingList> pendingLists_;
  size_t npending_ = 0;
  bool localMayNeed_ = false;
};

// The positions of the records to merge from a batch that may name a file
// more than once: the last occurrence of each name, in input order, so that
// the batch has the effect of applying its records one after another.
std::vector<size_t> lastOccurrences(std::span<const protocol::FileInfo> fs);

}  // namespace tw::db

// The ordered key-value store under the index database: get, put, delete,
// atomic write batches, snapshots and range iteration, with LevelDB behind
// them (its headers stay in leveldb.cpp). Store is an interface so tests can
// wrap the real store to count writes or inject failures. A Store is safe
// from any thread; a WriteBatch or a StoreIterator belongs to one thread.
// Snapshots and iterators must not outlive the Store that made them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::db {

// A key that is not in the store.
extern const base::Error ErrNotFound;  // "leveldb: not found"
// The cause of every error in which the store reports damaged data.
extern const base::Error ErrCorrupted;  // "leveldb: corrupted"
// The cause of the error of opening a store that another process (or
// another open handle of this one) holds.
extern const base::Error ErrLocked;  // "database is locked by another process"

// Puts and deletes applied together by Store::Write.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(WriteBatch&&) noexcept;
  WriteBatch& operator=(WriteBatch&&) noexcept;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // The number of operations held.
  size_t Len() const { return len_; }
  // Drops every operation.
  void Reset();

  struct Rep;
  const Rep& rep() const { return *rep_; }

 private:
  std::unique_ptr<Rep> rep_;
  size_t len_ = 0;
};

// A consistent view of the store at one moment; released when destroyed.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
};

// The keys k with start <= k < limit; an empty limit means no upper bound.
struct Range {
  std::string start;
  std::string limit;
};
// Every key that begins with prefix.
Range PrefixRange(std::string_view prefix);

// Walks a range in ascending key order:
//   while (it->Next()) use(it->Key(), it->Value());
//   if (auto err = it->Err()) ...
class StoreIterator {
 public:
  virtual ~StoreIterator() = default;
  // Steps to the next entry (the first one on the first call); false at the
  // end of the range or on an error.
  virtual bool Next() = 0;
  // The current entry; valid until the next call of Next.
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  // The error that ended the walk, if any.
  virtual base::Error Err() const = 0;
  // Moves to the last entry of the range instead of walking it: false when
  // the range is empty (or on an error). Next then ends the walk.
  virtual bool Last() = 0;
  // Moves to the first entry of the range at or after key (the range's
  // first entry when key lies before the range): false when there is none
  // (or on an error). Next goes on from there.
  virtual bool Seek(std::string_view key) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The value of key, read from the snapshot when one is given, else from
  // the live store; ErrNotFound when there is none.
  virtual base::Result<std::string> Get(std::string_view key, const Snapshot* snap = nullptr) = 0;
  virtual base::Error Put(std::string_view key, std::string_view value) = 0;
  virtual base::Error Delete(std::string_view key) = 0;
  // Applies all of the batch or nothing.
  virtual base::Error Write(const WriteBatch& batch) = 0;
  virtual std::unique_ptr<Snapshot> NewSnapshot() = 0;
  // Walks the range of the snapshot when one is given, else of the live store.
  virtual std::unique_ptr<StoreIterator> NewIterator(const Range& range,
                                                     const Snapshot* snap = nullptr) = 0;
};

// Reads keys one at a time as Get would (from the snapshot when one is
// given, else from the live store as it was at the first read), through one
// walk of the store: a key at or a little after the one read before costs
// a step or two instead of a look-up through every level of the store.
// Should the walk fail, later keys are read with Get. Belongs to one thread.
class SortedReader {
 public:
  explicit SortedReader(Store& store, const Snapshot* snap = nullptr)
      : store_(store), snap_(snap) {}
  // What Get(key) gives; a value stays valid until the next call.
  base::Result<std::string_view> Get(std::string_view key);

 private:
  Store& store_;
  const Snapshot* snap_;
  std::unique_ptr<StoreIterator> it_;
  bool valid_ = false;   // it_ stands at an entry
  bool failed_ = false;  // the walk failed: Get from then on
  std::string last_;     // the key read before
  std::string value_;    // a value read with Get
};

// Called by GetMany for each key, with what Get would give for it (the value
// is valid during the call only).
using GetManyFn = std::function<void(size_t i, const base::Result<std::string_view>& value)>;

// Reads every key of keys with one SortedReader, in key order, and calls
// fn(i, result) for keys[i].
void GetMany(Store& store, std::span<const std::string> keys, const GetManyFn& fn,
             const Snapshot* snap = nullptr);

struct StoreOptions {
  int maxOpenFiles = 1000;
  size_t writeBufferBytes = 4 << 20;
  // Uncompressed bytes per table block; 0: the store's default.
  size_t blockBytes = 0;
  // Bytes of a table file before the next one is begun; 0: the store's
  // default.
  size_t tableBytes = 0;
};

// Opens or creates the LevelDB store in the directory path. A store held
// elsewhere fails with an error whose cause is ErrLocked.
base::Result<std::unique_ptr<Store>> OpenLevelDB(const std::string& path, const StoreOptions& opts);
// Rebuilds the store's metadata in path from whatever tables and logs are
// still readable, dropping damaged entries.
base::Error RepairLevelDB(const std::string& path, const StoreOptions& opts);

// True when err reports damaged data: its cause is ErrCorrupted or its text
// says "corrupted".
bool leveldbIsCorrupted(const base::Error& err);

}  // namespace tw::db

// Transactions of the index database. A read-only transaction reads one
// snapshot taken when it begins. A read-write transaction adds a write batch
// that reaches the store in pieces: whenever checkFlush finds more than 64
// operations, and once more on close; each piece is atomic on its own. Its
// snapshot is never renewed, so its own snapshot reads do not see its earlier
// pieces. A transaction belongs to the thread that began it and must not
// outlive the Instance. Closing happens on destruction at the latest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/leveldb.h"

namespace tw::db {

class Instance;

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
  std::unique_ptr<Iterator> newIterator(const Range& range);

  Instance& db() { return db_; }
  const Snapshot* snapshot() const { return snap_.get(); }

 protected:
  Instance& db_;
  std::unique_ptr<Snapshot> snap_;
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

 private:
  WriteBatch batch_;
  bool closed_ = false;
};

}  // namespace tw::db

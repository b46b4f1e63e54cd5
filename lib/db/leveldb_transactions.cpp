#include "db/leveldb_transactions.h"

#include "db/debug.h"
#include "db/leveldb_dbinstance.h"

namespace tw::db {

readOnlyTransaction::readOnlyTransaction(Instance& db) : db_(db), snap_(db.store().NewSnapshot()) {}

readOnlyTransaction::~readOnlyTransaction() { readOnlyTransaction::close(); }

void readOnlyTransaction::close() { snap_.reset(); }

base::Result<std::string> readOnlyTransaction::get(std::string_view key) {
  return db_.store().Get(key, snap_.get());
}

std::unique_ptr<Iterator> readOnlyTransaction::newIterator(const Range& range) {
  return db_.store().NewIterator(range, snap_.get());
}

readWriteTransaction::readWriteTransaction(Instance& db) : readOnlyTransaction(db) {}

readWriteTransaction::~readWriteTransaction() { readWriteTransaction::close(); }

void readWriteTransaction::checkFlush() {
  if (batch_.Len() <= flushThreshold) return;
  flush();
  batch_.Reset();
}

void readWriteTransaction::flush() {
  if (batch_.Len() == 0) return;
  if (auto err = db_.store().Write(batch_)) l().Fatalf("{}", err);
  db_.addCommitted(static_cast<int64_t>(batch_.Len()));
}

void readWriteTransaction::close() {
  if (closed_) return;
  closed_ = true;
  flush();
  readOnlyTransaction::close();
}

}  // namespace tw::db

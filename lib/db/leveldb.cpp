#include "db/leveldb.h"

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <set>

#include "db/debug.h"
#include "db/leveldb_dbinstance.h"
#include "db/leveldb_transactions.h"
#include "db/namespaced.h"

namespace tw::db {

const base::Error ErrNotFound = base::NewError("leveldb: not found");
const base::Error ErrCorrupted = base::NewError("leveldb: corrupted");
const base::Error ErrLocked = base::NewError("database is locked by another process");

struct WriteBatch::Rep {
  leveldb::WriteBatch batch;
};

WriteBatch::WriteBatch() : rep_(std::make_unique<Rep>()) {}
WriteBatch::~WriteBatch() = default;
WriteBatch::WriteBatch(WriteBatch&&) noexcept = default;
WriteBatch& WriteBatch::operator=(WriteBatch&&) noexcept = default;

void WriteBatch::Put(std::string_view key, std::string_view value) {
  rep_->batch.Put(leveldb::Slice(key.data(), key.size()),
                  leveldb::Slice(value.data(), value.size()));
  len_++;
}

void WriteBatch::Delete(std::string_view key) {
  rep_->batch.Delete(leveldb::Slice(key.data(), key.size()));
  len_++;
}

void WriteBatch::Reset() {
  rep_->batch.Clear();
  len_ = 0;
}

Range PrefixRange(std::string_view prefix) {
  Range r{std::string(prefix), std::string(prefix)};
  // The smallest key above every key with the prefix: drop trailing 0xFF
  // bytes and raise the last remaining one. A prefix of only 0xFF bytes has
  // no such key, so the range runs to the end.
  while (!r.limit.empty() && static_cast<uint8_t>(r.limit.back()) == 0xFF) r.limit.pop_back();
  if (!r.limit.empty())
    r.limit.back() = static_cast<char>(static_cast<uint8_t>(r.limit.back()) + 1);
  return r;
}

base::Result<std::string_view> SortedReader::Get(std::string_view key) {
  if (!failed_) {
    // A few steps are cheaper than a seek, which positions every level of
    // the store afresh.
    constexpr int kMaxSteps = 8;
    if (!it_) {
      it_ = store_.NewIterator(Range{}, snap_);
      valid_ = it_->Seek(key);
    } else if (key < last_) {
      valid_ = it_->Seek(key);
    } else {
      for (int step = 0; valid_ && it_->Key() < key; step++) {
        valid_ = step < kMaxSteps ? it_->Next() : it_->Seek(key);
      }
    }
    last_.assign(key);
    if (valid_ && it_->Key() == key) return it_->Value();
    if (valid_ || !it_->Err()) return base::Fail(ErrNotFound);
    failed_ = true;
  }
  auto val = store_.Get(key, snap_);
  if (!val) return base::Fail(val.error());
  value_ = std::move(*val);
  return std::string_view(value_);
}

void GetMany(Store& store, std::span<const std::string> keys, const GetManyFn& fn,
             const Snapshot* snap) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  SortedReader r(store, snap);
  for (size_t i : order) fn(i, r.Get(keys[i]));
}

bool leveldbIsCorrupted(const base::Error& err) {
  return err && (base::Is(err, ErrCorrupted) || err.Text().find("corrupted") != std::string::npos);
}

namespace {

leveldb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }

base::Error fromStatus(const leveldb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNotFound()) return ErrNotFound;
  if (s.IsCorruption()) return base::NewErrorWithCause(s.ToString(), ErrCorrupted);
  return base::NewError(s.ToString());
}

leveldb::Status fileError(const std::string& name, int err) {
  if (err == ENOENT) return leveldb::Status::NotFound(name, std::strerror(err));
  return leveldb::Status::IOError(name, std::strerror(err));
}

// A table read with pread into the store's own buffers.
class preadFile final : public leveldb::RandomAccessFile {
 public:
  preadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~preadFile() override { ::close(fd_); }
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, scratch + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *result = leveldb::Slice(scratch, got);
        return fileError(name_, errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  const int fd_;
};

// The default environment, but tables are read with pread instead of being
// mapped: mapped tables stay resident in the process, which then grows with
// the store (tens of MiB during a large index update), while read blocks
// go through the store's bounded block cache.
class preadEnv final : public leveldb::EnvWrapper {
 public:
  preadEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *result = nullptr;
      return fileError(name, errno);
    }
    *result = new preadFile(name, fd);
    return leveldb::Status::OK();
  }
};

leveldb::Env* storeEnv() {
  static auto* env = new preadEnv();  // lives as long as the process, like Env::Default
  return env;
}

// Bits per key of the tables' Bloom filters.
constexpr int kFilterBitsPerKey = 10;

leveldb::Options options(const StoreOptions& o) {
  leveldb::Options opts;
  opts.env = storeEnv();
  // A look-up of one key reads a data block only of the tables whose filter
  // may hold it, instead of one of every table whose range covers it: the
  // puller looks up a few records of every file at random, among tables
  // that keep coming as the index grows. About a byte and a quarter of
  // memory per key; tables written without filters are read as before.
  static const leveldb::FilterPolicy* filter = leveldb::NewBloomFilterPolicy(kFilterBitsPerKey);
  opts.filter_policy = filter;
  opts.create_if_missing = true;
  opts.max_open_files = o.maxOpenFiles;
  opts.write_buffer_size = o.writeBufferBytes;
  if (o.blockBytes != 0) opts.block_size = o.blockBytes;
  if (o.tableBytes != 0) opts.max_file_size = o.tableBytes;
  // Damaged tables and logs must surface as corruption (which Open repairs)
  // rather than be read as garbage: the on-disk format's reference store
  // checks block and journal checksums by default.
  opts.paranoid_checks = true;
  return opts;
}

class levelSnapshot : public Snapshot {
 public:
  levelSnapshot(leveldb::DB* db) : db_(db), snap_(db->GetSnapshot()) {}
  ~levelSnapshot() override { db_->ReleaseSnapshot(snap_); }
  const leveldb::Snapshot* get() const { return snap_; }

 private:
  leveldb::DB* db_;
  const leveldb::Snapshot* snap_;
};

leveldb::ReadOptions readOptions(const Snapshot* snap) {
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  // Snapshots handed to a store always come from that store (or from a
  // wrapper that forwarded NewSnapshot to it).
  if (snap != nullptr) ro.snapshot = static_cast<const levelSnapshot*>(snap)->get();
  return ro;
}

class levelIterator : public StoreIterator {
 public:
  levelIterator(leveldb::Iterator* it, Range r) : it_(it), range_(std::move(r)) {}

  bool Next() override {
    if (!started_) {
      started_ = true;
      if (range_.start.empty()) {
        it_->SeekToFirst();
      } else {
        it_->Seek(slice(range_.start));
      }
    } else if (valid_) {
      it_->Next();
    } else {
      return false;
    }
    valid_ = it_->Valid() && (range_.limit.empty() || it_->key().compare(slice(range_.limit)) < 0);
    return valid_;
  }
  bool Last() override {
    started_ = true;
    if (range_.limit.empty()) {
      it_->SeekToLast();
    } else {
      it_->Seek(slice(range_.limit));
      if (it_->Valid()) {
        it_->Prev();
      } else if (it_->status().ok()) {
        it_->SeekToLast();
      }
    }
    valid_ = false;
    bool found = it_->Valid() && it_->key().compare(slice(range_.start)) >= 0 &&
                 (range_.limit.empty() || it_->key().compare(slice(range_.limit)) < 0);
    return found;
  }
  bool Seek(std::string_view key) override {
    started_ = true;
    it_->Seek(slice(std::max(key, std::string_view(range_.start))));
    valid_ = it_->Valid() && (range_.limit.empty() || it_->key().compare(slice(range_.limit)) < 0);
    return valid_;
  }
  std::string_view Key() const override {
    auto k = it_->key();
    return {k.data(), k.size()};
  }
  std::string_view Value() const override {
    auto v = it_->value();
    return {v.data(), v.size()};
  }
  base::Error Err() const override { return fromStatus(it_->status()); }

 private:
  std::unique_ptr<leveldb::Iterator> it_;
  Range range_;
  bool started_ = false;
  bool valid_ = false;
};

class levelStore : public Store {
 public:
  explicit levelStore(leveldb::DB* db) : db_(db) {}

  base::Result<std::string> Get(std::string_view key, const Snapshot* snap) override {
    std::string value;
    auto s = db_->Get(readOptions(snap), slice(key), &value);
    if (!s.ok()) return base::Fail(fromStatus(s));
    return value;
  }
  base::Error Put(std::string_view key, std::string_view value) override {
    return fromStatus(db_->Put(leveldb::WriteOptions(), slice(key), slice(value)));
  }
  base::Error Delete(std::string_view key) override {
    return fromStatus(db_->Delete(leveldb::WriteOptions(), slice(key)));
  }
  base::Error Write(const WriteBatch& batch) override {
    // LevelDB's Write takes a non-const batch but does not change it.
    auto& b = const_cast<leveldb::WriteBatch&>(batch.rep().batch);
    return fromStatus(db_->Write(leveldb::WriteOptions(), &b));
  }
  std::unique_ptr<Snapshot> NewSnapshot() override {
    return std::make_unique<levelSnapshot>(db_.get());
  }
  std::unique_ptr<StoreIterator> NewIterator(const Range& range, const Snapshot* snap) override {
    return std::make_unique<levelIterator>(db_->NewIterator(readOptions(snap)), range);
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

base::Result<std::unique_ptr<Store>> OpenLevelDB(const std::string& path,
                                                 const StoreOptions& opts) {
  leveldb::DB* db = nullptr;
  auto s = leveldb::DB::Open(options(opts), path, &db);
  if (!s.ok()) {
    // LevelDB reports a held LOCK file as "IO error: lock <dir>/LOCK: ...".
    if (s.IsIOError() && s.ToString().starts_with("IO error: lock ")) {
      return base::Fail(base::Wrap(ErrLocked, "open " + path));
    }
    return base::Fail(fromStatus(s));
  }
  return std::make_unique<levelStore>(db);
}

base::Error RepairLevelDB(const std::string& path, const StoreOptions& opts) {
  return fromStatus(leveldb::RepairDB(path, options(opts)));
}

// ---- Schema upgrades ----

namespace {

constexpr int64_t currentSchemaVersion = 2;
constexpr std::string_view kDBVersionKey = "dbVersion";

}  // namespace

void Instance::UpdateSchema() {
  auto kv = NewNamespacedKV(*this, std::string(1, static_cast<char>(KeyKindVersionInfo)));
  const int64_t prev = kv.Int64(kDBVersionKey).value_or(0);
  if (prev >= currentSchemaVersion) return;

  l().Infof("Updating database schema version from {} to {}...", prev, currentSchemaVersion);
  if (prev == 0) updateSchema0to1();
  updateSchema1to2();
  l().Infof("Finished updating database schema version from {} to {}", prev, currentSchemaVersion);
  // A failed write runs the steps again at the next start; they are safe
  // to repeat.
  kv.PutInt64(kDBVersionKey, currentSchemaVersion);
}

void Instance::updateSchema0to1() {
  std::set<std::string> changedFolders;
  int64_t symlinkConv = 0, invalidAdded = 0;
  {
    readWriteTransaction t(*this);
    auto it = t.newIterator(PrefixRange(std::string(1, static_cast<char>(KeyKindDeviceFile))));
    std::string gk;
    std::optional<std::string> reported;  // the damaged device last reported
    while (it->Next()) {
      const auto key = it->Key();
      // Too short to name a folder and device: not a record this store
      // wrote, and nothing to convert.
      if (key.size() < keyPrefixLen + keyFolderLen + keyDeviceLen) continue;
      const auto folder = deviceKeyFolder(key);
      const auto device = deviceKeyDevice(key);
      const auto name = deviceKeyName(key);
      // A record filed under a damaged device ID is left as it is: it
      // belongs to no device, and entering it into a version list would
      // spread the damage. Keys come grouped by device within a folder.
      if (!storedDeviceID(device)) {
        if (reported != device) {
          l().Warnf("Not updating records of folder {} filed under a damaged device ID {}",
                    logFolder(folder), storedDeviceText(device));
          reported = device;
        }
        continue;
      }
      if (auto err = globalKeyInto(gk, folder, name))
        l().Fatalf("building a database key: {}", err);

      if (name.starts_with("/")) {
        changedFolders.insert(folder);
        t.removeFromGlobal(gk, folder, device, name, nullptr);
        t.Delete(key);
        t.checkFlush();
        continue;
      }

      protocol::FileInfo f;
      if (f.Unmarshal(asBytes(it->Value()))) continue;  // left as it is
      if (f.Type == protocol::FileInfoTypeDeprecatedSymlinkFile ||
          f.Type == protocol::FileInfoTypeDeprecatedSymlinkDirectory) {
        f.Type = protocol::FileInfoTypeSymlink;
        auto bs = f.Marshal();
        if (!bs) l().Fatalf("can't happen: {}", bs.error());
        t.Put(key, {reinterpret_cast<const char*>(bs->data()), bs->size()});
        symlinkConv++;
      }
      if (f.IsInvalid() && t.updateGlobal(gk, folder, device, f, nullptr)) {
        changedFolders.insert(folder);
        invalidAdded++;
      }
      t.checkFlush();
    }
  }
  // Their counts no longer match the lists: the next file set counts afresh.
  for (const auto& folder : changedFolders) {
    if (auto err = dropFolderMeta(folder)) l().Warnf("Dropping folder counts: {}", err);
  }
  l().Infof("Updated symlink type for {} index entries and added {} invalid files to global list",
            symlinkConv, invalidAdded);
}

void Instance::updateSchema1to2() {
  readWriteTransaction t(*this);
  const auto local = deviceBytes(protocol::LocalDeviceID);
  std::string sk, dk;
  for (const auto& folder : ListFolders()) {
    withHave(folder, local, "", true, [&](FileIntf f) {
      if (auto err = sequenceKeyInto(sk, folder, f.SequenceNo())) {
        l().Fatalf("building a database key: {}", err);
      }
      if (auto err = deviceKeyInto(dk, folder, local, f.FileName())) {
        l().Fatalf("building a database key: {}", err);
      }
      t.Put(sk, dk);
      t.checkFlush();
      return true;
    });
  }
}

}  // namespace tw::db

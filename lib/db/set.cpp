#include "db/set.h"

#include <algorithm>
#include <cstdlib>

#include "base/quote.h"
#include "db/debug.h"
#include "db/leveldb_transactions.h"
#include "db/namespaced.h"
#include "osutil/filenames.h"

namespace tw::db {

namespace {

std::string_view local() { return deviceBytes(protocol::LocalDeviceID); }

// A copy of the records with their names in NFC form.
std::vector<protocol::FileInfo> normalized(const std::vector<protocol::FileInfo>& fs) {
  std::vector<protocol::FileInfo> out = fs;
  for (auto& f : out) f.Name = osutil::NormalizedFilename(f.Name);
  return out;
}

// The records at the given positions, moved out of fs.
std::vector<protocol::FileInfo> take(std::vector<protocol::FileInfo>& fs,
                                     const std::vector<size_t>& at) {
  if (at.size() == fs.size()) return std::move(fs);
  std::vector<protocol::FileInfo> out;
  out.reserve(at.size());
  for (size_t i : at) out.push_back(std::move(fs[i]));
  return out;
}

}  // namespace

base::Duration parseRecheckInterval(const char* env) {
  if (env == nullptr) return kDefaultRecheckInterval;
  auto d = base::ParseDuration(env);
  return d ? *d : kDefaultRecheckInterval;
}

base::Duration databaseRecheckInterval() {
  static const base::Duration d = parseRecheckInterval(std::getenv("QMRECHECKDBEVERY"));
  return d;
}

// ---- Construction and counts ----

FileSet::FileSet(std::string folder, std::shared_ptr<fs::Filesystem> fs, Instance& db,
                 const FileSetOptions& opts)
    : folder_(std::move(folder)),
      fs_(std::move(fs)),
      db_(db),
      meta_(std::make_unique<metadataTracker>()) {
  auto num = db_.folderIdx().ID(folder_);
  if (!num) keyFailure(num.error());
  auto prefix = db_.mtimesKey(folder_);
  if (!prefix) keyFailure(prefix.error());
  mtimesPrefix_ = std::move(*prefix);
  blockmap_ = std::make_unique<BlockMap>(db_, *num);
  loadCounts(opts.clock ? *opts.clock : base::RealClock(),
             opts.recheckInterval.value_or(databaseRecheckInterval()));
}

std::unique_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<fs::Filesystem> fs,
                                    Instance& db, const FileSetOptions& opts) {
  return std::make_unique<FileSet>(std::string(folder), std::move(fs), db, opts);
}

void FileSet::loadCounts(base::Clock& clock, base::Duration recheck) {
  if (auto err = meta_->fromDB(db_, folder_)) {
    l().Infof("No stored folder metadata for {}: recalculating", db_.logFolder(folder_));
    recalcCounts(clock, 0);
    return;
  }
  const int64_t storedLocalSeq = meta_->Counts(protocol::LocalDeviceID).Sequence;
  const auto age = clock.Now().Sub(meta_->Created());
  if (age > recheck) {
    l().Infof("Stored folder metadata for {} is {} old; recalculating", db_.logFolder(folder_),
              age);
    recalcCounts(clock, storedLocalSeq);
    return;
  }
  // The counts are stored after the records and their sequence entries,
  // so an update cut short leaves entries above the stored counter;
  // numbers peers may have seen are never handed out again.
  meta_->raiseSequence(protocol::LocalDeviceID, db_.lastSequence(folder_));
}

void FileSet::recalcCounts(base::Clock& clock, int64_t storedLocalSeq) {
  auto m = std::make_unique<metadataTracker>();
  // The local counter continues from the highest number ever used: the
  // stored counter, the sequence index and every local record, the invalid
  // ones included, whose numbers peers may already have seen.
  int64_t localSeq = std::max(storedLocalSeq, db_.lastSequence(folder_));
  // The walk goes first: it drops records with invalid names together with
  // their list entries, which the check must then not count as heads.
  // Records filed under a damaged device ID belong to no device there is,
  // so they are not counted; the walk hands them out grouped by device, and
  // each group is reported once.
  std::optional<std::string> reported;
  db_.withAllFolderTruncated(folder_, [&](std::string_view device, FileInfoTruncated f) {
    auto id = storedDeviceID(device);
    if (!id) {
      if (reported != device) {
        l().Warnf("Not counting records of folder {} filed under a damaged device ID {}",
                  db_.logFolder(folder_), storedDeviceText(device));
        reported = std::string(device);
      }
      return true;
    }
    if (device == local()) localSeq = std::max(localSeq, f.Sequence);
    m->addFile(*id, f);
    return true;
  });
  db_.checkGlobals(folder_, *m);
  m->raiseSequence(protocol::LocalDeviceID, localSeq);
  m->SetCreated(clock.Now());
  if (auto err = m->toDB(db_, folder_)) {
    l().Debugf("storing counts of folder {}: {}", db_.logFolder(folder_), err);
  }
  meta_ = std::move(m);
}

void FileSet::storeCounts() {
  if (auto err = meta_->toDB(db_, folder_)) {
    l().Debugf("storing counts of folder {}: {}", db_.logFolder(folder_), err);
  }
}

// ---- Writing ----

void FileSet::Update(const protocol::DeviceID& device, const std::vector<protocol::FileInfo>& in) {
  if (l().IsDebugging()) l().Debugf("{} Update({}, [{}])", logName(), device, in.size());
  auto fs = normalized(in);
  sync::LockGuard g(updateMutex_);
  bool mayNeed = false;
  if (device == protocol::LocalDeviceID) {
    mayNeed = updateLocalLocked(fs);
  } else {
    mayNeed = db_.updateFiles(folder_, deviceBytes(device), fs, *meta_);
  }
  // Counted once the records are written: a need walk that read the count
  // before reads them.
  if (mayNeed) localNeedChanges_.fetch_add(1, std::memory_order_release);
  storeCounts();
}

bool FileSet::UpdateLocalIfSequence(const protocol::FileInfo& f, int64_t sequence) {
  if (l().IsDebugging()) {
    l().Debugf("{} UpdateLocalIfSequence({}, {})", logName(), base::Quote(f.Name), sequence);
  }
  auto fs = normalized({f});
  sync::LockGuard g(updateMutex_);
  auto key = db_.deviceKey(folder_, local(), fs[0].Name);
  if (!key) keyFailure(key.error());
  auto stored = db_.getTruncated(*key);
  if (!stored || stored->Sequence != sequence) return false;
  if (updateLocalLocked(fs)) localNeedChanges_.fetch_add(1, std::memory_order_release);
  storeCounts();
  return true;
}

bool FileSet::updateLocalLocked(std::vector<protocol::FileInfo>& fs) {
  // A name given twice takes one sequence number, for its last record.
  fs = take(fs, lastOccurrences(fs));
  std::vector<protocol::FileInfo> kept, replaced;
  // The record each kept one replaces (into replaced, which never grows
  // past its reserve), or null.
  std::vector<const protocol::FileInfo*> storedOf;
  kept.reserve(fs.size());
  replaced.reserve(fs.size());
  storedOf.reserve(fs.size());
  // The stored records are read in one walk in key order; only those
  // that will be replaced are kept.
  std::vector<std::string> dks(fs.size());
  for (size_t i = 0; i < fs.size(); i++) {
    if (auto err = db_.deviceKeyInto(dks[i], folder_, local(), fs[i].Name)) keyFailure(err);
  }
  std::vector<std::optional<protocol::FileInfo>> stored(fs.size());
  std::vector<bool> unchanged(fs.size());
  db_.getFiles(dks, [&](size_t i, std::optional<protocol::FileInfo> s) {
    if (!s) return;
    if (s->Version.Equal(fs[i].Version) && s->Invalid == fs[i].Invalid) {
      unchanged[i] = true;
    } else {
      stored[i] = std::move(s);
    }
  });
  dks = {};
  for (size_t i = 0; i < fs.size(); i++) {
    if (unchanged[i]) continue;
    auto& f = fs[i];
    f.Sequence = meta_->nextSeq(protocol::LocalDeviceID);
    storedOf.push_back(stored[i] ? &replaced.emplace_back(std::move(*stored[i])) : nullptr);
    stored[i].reset();
    kept.push_back(std::move(f));
  }
  fs = std::move(kept);
  if (auto err = blockmap_->Discard(replaced)) {
    l().Debugf("block map of folder {}: {}", db_.logFolder(folder_), err);
  }
  if (auto err = blockmap_->Update(fs)) {
    l().Debugf("block map of folder {}: {}", db_.logFolder(folder_), err);
  }
  // The records replaced were read above, under the same lock.
  return db_.updateLocalFiles(folder_, fs, storedOf, *meta_);
}

void FileSet::Drop(const protocol::DeviceID& device) {
  if (l().IsDebugging()) l().Debugf("{} Drop({})", logName(), device);
  sync::LockGuard g(updateMutex_);
  db_.dropDeviceFolder(deviceBytes(device), folder_, *meta_);
  if (device == protocol::LocalDeviceID) {
    if (auto err = blockmap_->Drop()) {
      l().Debugf("block map of folder {}: {}", db_.logFolder(folder_), err);
    }
    // The records are gone; entries left in the sequence index would name
    // whatever record later takes their names.
    auto prefix = db_.folderPrefixKey(KeyKindSequence, folder_);
    if (!prefix) keyFailure(prefix.error());
    db_.dropPrefix(*prefix);
    meta_->resetCounts(protocol::LocalDeviceID);
  } else {
    meta_->resetAll(device);
  }
  // Without a device's entries a list may fall back to a version the local
  // device does not have.
  localNeedChanges_.fetch_add(1, std::memory_order_release);
  storeCounts();
}

void FileSet::DropFiles(const protocol::DeviceID& device,
                        const std::vector<protocol::FileInfo>& in) {
  if (l().IsDebugging()) l().Debugf("{} DropFiles({}, [{}])", logName(), device, in.size());
  auto fs = normalized(in);
  sync::LockGuard g(updateMutex_);
  const auto dev = deviceBytes(device);
  const bool isLocal = device == protocol::LocalDeviceID;
  {
    readWriteTransaction t(db_);
    std::string dk, gk, sk;
    // A name given twice is removed (and subtracted) once.
    for (size_t i : lastOccurrences(fs)) {
      const auto& name = fs[i].Name;
      if (auto err = db_.deviceKeyInto(dk, folder_, dev, name)) keyFailure(err);
      if (auto stored = db_.getTruncated(dk)) {
        meta_->removeFile(device, *stored);
        if (isLocal) {
          if (auto err = db_.sequenceKeyInto(sk, folder_, stored->Sequence)) keyFailure(err);
          t.Delete(sk);
        }
      }
      if (auto err = db_.globalKeyInto(gk, folder_, name)) keyFailure(err);
      t.removeFromGlobal(gk, folder_, dev, name, meta_.get());
      t.Delete(dk);
    }
  }
  localNeedChanges_.fetch_add(1, std::memory_order_release);
  if (auto err = blockmap_->Discard(fs)) {
    l().Debugf("block map of folder {}: {}", db_.logFolder(folder_), err);
  }
  storeCounts();
}

// ---- Identity and counts ----

protocol::IndexID FileSet::IndexID(const protocol::DeviceID& device) {
  auto id = db_.getIndexID(deviceBytes(device), folder_);
  if (!id) keyFailure(id.error());
  if (id->value == 0 && device == protocol::LocalDeviceID) {
    *id = protocol::NewIndexID();
    if (auto err = db_.setIndexID(deviceBytes(device), folder_, *id)) keyFailure(err);
  }
  return *id;
}

void FileSet::SetIndexID(const protocol::DeviceID& device, protocol::IndexID id) {
  if (device == protocol::LocalDeviceID) {
    l().Fatalf("do not explicitly set index ID for local device");
  }
  if (auto err = db_.setIndexID(deviceBytes(device), folder_, id)) keyFailure(err);
}

int64_t FileSet::Sequence(const protocol::DeviceID& device) const {
  return meta_->Counts(device).Sequence;
}

Counts FileSet::LocalSize() const { return meta_->Counts(protocol::LocalDeviceID); }

Counts FileSet::GlobalSize() const { return meta_->Counts(globalDeviceID); }

std::vector<protocol::DeviceID> FileSet::ListDevices() const { return meta_->devices(); }

namespace {

// The store of a folder's modification-time overlay. Most disks keep every
// time asked for, so the overlay holds nothing, yet a scan looks up every
// item it walks and the puller clears the entry of every file it sets the
// time of: while nothing was ever stored, look-ups answer at once and
// clearing is left out, instead of a search or a write of the index each.
class mtimeStore final : public fs::Database {
 public:
  mtimeStore(Instance& db, const std::string& prefix)
      : kv_(db, prefix), inUse_(db.mtimesInUse(prefix)) {}
  std::optional<std::string> Bytes(std::string_view key) override {
    if (!inUse_->load(std::memory_order_acquire)) return std::nullopt;
    return kv_.Bytes(key);
  }
  void PutBytes(std::string_view key, std::string_view value) override {
    inUse_->store(true, std::memory_order_release);
    kv_.PutBytes(key, value);
  }
  void Delete(std::string_view key) override {
    if (inUse_->load(std::memory_order_acquire)) kv_.Delete(key);
  }

 private:
  NamespacedKV kv_;
  const std::shared_ptr<std::atomic<bool>> inUse_;
};

}  // namespace

std::shared_ptr<fs::MtimeFS> FileSet::MtimeFS() const {
  return fs::NewMtimeFS(fs_, std::make_shared<mtimeStore>(db_, mtimesPrefix_));
}

// ---- Reading ----

void FileSet::WithNeed(const protocol::DeviceID& device, const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithNeed({})", logName(), device);
  db_.withNeed(folder_, deviceBytes(device), false, fn);
}

void FileSet::WithNeedTruncated(const protocol::DeviceID& device, const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithNeedTruncated({})", logName(), device);
  db_.withNeed(folder_, deviceBytes(device), true, fn);
}

void FileSet::WithHave(const protocol::DeviceID& device, const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithHave({})", logName(), device);
  db_.withHave(folder_, deviceBytes(device), "", false, fn);
}

void FileSet::WithHaveTruncated(const protocol::DeviceID& device, const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithHaveTruncated({})", logName(), device);
  db_.withHave(folder_, deviceBytes(device), "", true, fn);
}

void FileSet::WithPrefixedHaveTruncated(const protocol::DeviceID& device, std::string_view prefix,
                                        const Iterator& fn) {
  if (l().IsDebugging()) {
    l().Debugf("{} WithPrefixedHaveTruncated({}, {})", logName(), device, base::Quote(prefix));
  }
  db_.withHave(folder_, deviceBytes(device), osutil::NormalizedFilename(prefix), true, fn);
}

void FileSet::WithHaveSequence(int64_t startSeq, const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithHaveSequence({})", logName(), startSeq);
  db_.withHaveSequence(folder_, startSeq, fn);
}

void FileSet::WithGlobal(const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithGlobal()", logName());
  db_.withGlobal(folder_, "", false, fn);
}

void FileSet::WithGlobalTruncated(const Iterator& fn) {
  if (l().IsDebugging()) l().Debugf("{} WithGlobalTruncated()", logName());
  db_.withGlobal(folder_, "", true, fn);
}

void FileSet::WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn) {
  if (l().IsDebugging()) {
    l().Debugf("{} WithPrefixedGlobalTruncated({})", logName(), base::Quote(prefix));
  }
  db_.withGlobal(folder_, osutil::NormalizedFilename(prefix), true, fn);
}

std::optional<protocol::FileInfo> FileSet::Get(const protocol::DeviceID& device,
                                               std::string_view name) {
  // The local counter has numbered every local record stored, each before
  // it was committed, and never goes back: at zero there is none to read.
  // That spares a new folder's first scan a search of the index per item.
  if (device == protocol::LocalDeviceID && Sequence(device) == 0) return std::nullopt;
  auto key = db_.deviceKey(folder_, deviceBytes(device), osutil::NormalizedFilename(name));
  if (!key) return std::nullopt;
  return db_.getFile(*key);
}

std::optional<Instance::Children> FileSet::LocalChildren(std::string_view dir, size_t max) {
  if (Sequence(protocol::LocalDeviceID) == 0) return Instance::Children{};
  std::string normalized = dir == "." ? std::string() : osutil::NormalizedFilename(dir);
  return db_.children(folder_, deviceBytes(protocol::LocalDeviceID), normalized, max);
}

std::optional<protocol::FileInfo> FileSet::GetGlobal(std::string_view name) {
  auto f = db_.getGlobal(folder_, osutil::NormalizedFilename(name), false);
  if (!f) return std::nullopt;
  return std::move(*f->Full());
}

std::optional<FileInfoTruncated> FileSet::GetGlobalTruncated(std::string_view name) {
  auto f = db_.getGlobal(folder_, osutil::NormalizedFilename(name), true);
  if (!f) return std::nullopt;
  return std::move(*f->Truncated());
}

std::vector<protocol::DeviceID> FileSet::Availability(std::string_view name) {
  return db_.availability(folder_, osutil::NormalizedFilename(name));
}

// ---- Removing a folder ----

void DropFolder(Instance& db, std::string_view folder) {
  db.dropFolder(folder);
  if (auto err = db.dropMtimes(folder)) l().Warnf("Dropping folder: {}", err);
  if (auto err = db.dropFolderMeta(folder)) l().Warnf("Dropping folder: {}", err);
  // The local numbering starts again at 1; peers that remember the old
  // index ID and a sequence above that would never ask for the new records.
  if (auto err = db.dropIndexIDs(folder)) l().Warnf("Dropping folder: {}", err);
  auto num = db.folderIdx().ID(folder);
  if (!num) {
    l().Warnf("Dropping folder {}: {}", db.logFolder(folder), num.error());
    return;
  }
  if (auto err = BlockMap(db, *num).Drop()) {
    l().Warnf("Dropping block map of folder {}: {}", db.logFolder(folder), err);
  }
}

}  // namespace tw::db

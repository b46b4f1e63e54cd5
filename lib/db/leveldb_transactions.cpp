#include "db/leveldb_transactions.h"

#include <algorithm>
#include <numeric>

#include "base/quote.h"
#include "db/debug.h"
#include "db/leveldb_dbinstance.h"
#include "db/meta.h"

namespace tw::db {

void keyFailure(const base::Error& err) { l().Fatalf("building a database key: {}", err); }

// ---- Transactions ----

readOnlyTransaction::readOnlyTransaction(Instance& db) : db_(db), snap_(db.store().NewSnapshot()) {}

readOnlyTransaction::~readOnlyTransaction() { readOnlyTransaction::close(); }

void readOnlyTransaction::close() { snap_.reset(); }

base::Result<std::string> readOnlyTransaction::get(std::string_view key) {
  return db_.store().Get(key, snap_.get());
}

std::unique_ptr<StoreIterator> readOnlyTransaction::newIterator(const Range& range) {
  return db_.store().NewIterator(range, snap_.get());
}

std::optional<protocol::FileInfo> readOnlyTransaction::getFile(std::string_view folder,
                                                               std::string_view device,
                                                               std::string_view name) {
  if (auto err = db_.deviceKeyInto(keyBuf_, folder, device, name)) {
    l().Debugln("surprise error:", err);
    return std::nullopt;
  }
  return db_.getFile(keyBuf_);
}

std::optional<FileInfoTruncated> readOnlyTransaction::getFileTrunc(std::string_view folder,
                                                                   std::string_view device,
                                                                   std::string_view name) {
  if (auto err = db_.deviceKeyInto(keyBuf_, folder, device, name)) {
    l().Debugln("surprise error:", err);
    return std::nullopt;
  }
  return db_.getTruncated(keyBuf_);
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
  npending_ = 0;
}

void readWriteTransaction::close() {
  if (closed_) return;
  closed_ = true;
  flush();
  readOnlyTransaction::close();
}

// ---- Records and version lists ----

void readWriteTransaction::insertFile(std::string_view deviceKey, std::string_view folder,
                                      std::string_view device, const protocol::FileInfo& f) {
  if (l().IsDebugging()) {
    l().Debugf("insert; folder={} device={} {}", db_.logFolder(folder), storedDeviceText(device),
               f);
  }
  enc_.resize(f.ProtoSize());
  f.EncodeUnchecked(enc_.data());
  Put(deviceKey, bytesView(enc_));
}

// ---- Version lists as this transaction left them ----

base::Result<std::string> readWriteTransaction::getList(std::string_view key) {
  for (size_t i = npending_; i-- > 0;) {
    const auto& p = pendingLists_[i];
    if (p.key != key) continue;
    if (p.deleted) return base::Fail(ErrNotFound);
    return p.value;
  }
  return db_.store().Get(key);
}

readWriteTransaction::pendingList& readWriteTransaction::notePending(std::string_view key) {
  if (npending_ == pendingLists_.size()) pendingLists_.emplace_back();
  auto& p = pendingLists_[npending_++];
  p.key.assign(key);
  return p;
}

void readWriteTransaction::putList(std::string_view key, const VersionList& vl) {
  enc_.resize(vl.ProtoSize());
  vl.EncodeUnchecked(enc_.data());
  Put(key, bytesView(enc_));
  auto& p = notePending(key);
  p.value.assign(bytesView(enc_));
  p.deleted = false;
}

void readWriteTransaction::deleteList(std::string_view key) {
  Delete(key);
  notePending(key).deleted = true;
}

bool readWriteTransaction::updateGlobal(std::string_view globalKey, std::string_view folder,
                                        std::string_view device, const protocol::FileInfo& f,
                                        metadataTracker* meta) {
  return updateGlobal(globalKey, getList(globalKey), folder, device, f, meta);
}

bool readWriteTransaction::updateGlobal(std::string_view globalKey,
                                        const base::Result<std::string>& val,
                                        std::string_view folder, std::string_view device,
                                        const protocol::FileInfo& f, metadataTracker* meta) {
  const std::string_view name = f.Name;
  if (l().IsDebugging()) {
    l().Debugf("update global; folder={} device={} file={} version={} invalid={}",
               db_.logFolder(folder), storedDeviceText(device), base::Quote(name), f.Version,
               f.Invalid);
  }

  VersionList vl;
  if (val) {
    if (auto err = vl.Unmarshal(asBytes(*val))) {
      // Every reader relies on one entry per device holding the name, so a
      // damaged list is rebuilt from the records rather than dropped.
      l().Warnf("Rebuilding damaged global version list of {} in folder {}: {}", base::Quote(name),
                db_.logFolder(folder), err);
      vl = rebuildList(folder, device, name);
      if (meta) meta->markStale();
      meta = nullptr;
    }
  } else if (!base::Is(val.error(), ErrNotFound)) {
    l().Fatalf("reading global version list: {}", val.error());
  }

  // The head before the change, for the global counts.
  std::optional<FileVersion> oldHead;
  if (!vl.Versions.empty()) oldHead = vl.Versions.front();
  std::optional<FileInfoTruncated> oldOwn;  // the device's previous record, when it headed

  for (size_t i = 0; i < vl.Versions.size(); i++) {
    auto& v = vl.Versions[i];
    if (!sameDevice(v.Device, device)) continue;
    if (v.Version.Equal(f.Version) && v.Invalid == f.Invalid) return false;
    // The new record still waits in the batch, so this reads the old one.
    if (i == 0 && meta) oldOwn = getFileTrunc(folder, device, name);
    vl.Versions.erase(vl.Versions.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }

  const size_t at = insertVersion(vl, folder, device, f);
  if (!localMayNeed_) {
    // The need walk's first test: the local device needs nothing of a name
    // whose global version its own entry is at least as new as.
    const auto local = deviceBytes(protocol::LocalDeviceID);
    const auto& head = vl.Versions.front();
    auto own = std::find_if(vl.Versions.begin(), vl.Versions.end(),
                            [&](const FileVersion& v) { return sameDevice(v.Device, local); });
    localMayNeed_ = own == vl.Versions.end() || !own->Version.GreaterEqual(head.Version);
  }

  if (meta) {
    const auto& head = vl.Versions.front();
    const bool headChanged = !oldHead || !sameDevice(oldHead->Device, bytesView(head.Device)) ||
                             !oldHead->Version.Equal(head.Version) ||
                             oldHead->Invalid != head.Invalid;
    if (headChanged) {
      if (oldHead) {
        if (sameDevice(oldHead->Device, device)) {
          if (oldOwn) meta->removeFile(globalDeviceID, *oldOwn);
        } else if (auto prev = getFileTrunc(folder, bytesView(oldHead->Device), name)) {
          meta->removeFile(globalDeviceID, *prev);
        }
      }
      if (at == 0) {
        meta->addFile(globalDeviceID, f);
      } else if (auto now = getFileTrunc(folder, bytesView(head.Device), name)) {
        meta->addFile(globalDeviceID, *now);
      }
    }
  }

  if (l().IsDebugging()) l().Debugf("new global after update: {}", vl);
  putList(globalKey, vl);
  return true;
}

size_t readWriteTransaction::insertVersion(VersionList& vl, std::string_view folder,
                                           std::string_view device, const protocol::FileInfo& f) {
  size_t at = vl.Versions.size();
  for (size_t i = 0; i < vl.Versions.size(); i++) {
    const auto& v = vl.Versions[i];
    bool before = false;
    switch (v.Version.Compare(f.Version)) {
      case protocol::Ordering::Equal:
        before = !f.Invalid;
        break;
      case protocol::Ordering::Lesser:
        before = true;
        break;
      case protocol::Ordering::ConcurrentLesser:
      case protocol::Ordering::ConcurrentGreater: {
        // A concurrent version whose record cannot be read loses.
        auto other = getFile(folder, bytesView(v.Device), f.Name);
        before = !other || f.WinsConflict(*other);
        break;
      }
      case protocol::Ordering::Greater:
        break;
    }
    if (before) {
      at = i;
      break;
    }
  }
  FileVersion nv;
  nv.Version = f.Version;
  nv.Device.assign(device.begin(), device.end());
  nv.Invalid = f.Invalid;
  vl.Versions.insert(vl.Versions.begin() + static_cast<std::ptrdiff_t>(at), std::move(nv));
  return at;
}

VersionList readWriteTransaction::rebuildList(std::string_view folder, std::string_view except,
                                              std::string_view name) {
  VersionList vl;
  for (const auto& dev : db_.deviceIdx().Vals()) {
    if (dev == except || dev.size() != protocol::DeviceID::kLength) continue;
    if (auto f = getFile(folder, dev, name)) insertVersion(vl, folder, dev, *f);
  }
  return vl;
}

void readWriteTransaction::removeFromGlobal(std::string_view globalKey, std::string_view folder,
                                            std::string_view device, std::string_view name,
                                            metadataTracker* meta) {
  if (l().IsDebugging()) {
    l().Debugf("remove from global; folder={} device={} file={}", db_.logFolder(folder),
               storedDeviceText(device), base::Quote(name));
  }
  auto val = getList(globalKey);
  if (!val) return;
  VersionList vl;
  if (auto err = vl.Unmarshal(asBytes(*val))) {
    l().Debugln("unmarshal error:", err);
    return;
  }

  bool removedHead = false;
  for (size_t i = 0; i < vl.Versions.size(); i++) {
    if (!sameDevice(vl.Versions[i].Device, device)) continue;
    if (i == 0 && meta) {
      // The entry goes even when its record cannot be read: the callers
      // delete that record, and a head without one would hide the next
      // device's version. What the record added to the global counts is
      // then unknown, so they are rebuilt at the next opening, and the new
      // head is not added in its place.
      if (auto f = getFileTrunc(folder, device, name)) {
        meta->removeFile(globalDeviceID, *f);
        removedHead = true;
      } else {
        meta->markStale();
      }
    }
    vl.Versions.erase(vl.Versions.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }

  if (vl.Versions.empty()) {
    deleteList(globalKey);
    return;
  }
  if (l().IsDebugging()) l().Debugf("new global after remove: {}", vl);
  putList(globalKey, vl);
  if (removedHead) {
    if (auto f = getFileTrunc(folder, bytesView(vl.Versions.front().Device), name)) {
      meta->addFile(globalDeviceID, *f);
    }
  }
}

// ---- Record merge and sequence index ----

std::vector<size_t> lastOccurrences(std::span<const protocol::FileInfo> fs) {
  std::vector<size_t> order(fs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fs[a].Name < fs[b].Name; });
  // Within a run of equal names the last position is the one to keep.
  std::vector<size_t> keep;
  keep.reserve(fs.size());
  for (size_t i = 0; i < order.size(); i++) {
    if (i + 1 < order.size() && fs[order[i]].Name == fs[order[i + 1]].Name) continue;
    keep.push_back(order[i]);
  }
  std::sort(keep.begin(), keep.end());
  return keep;
}

bool Instance::updateFiles(std::string_view folder, std::string_view device,
                           std::span<const protocol::FileInfo> fs, metadataTracker& meta) {
  return mergeFiles(folder, device, fs, {}, meta, false);
}

bool Instance::updateLocalFiles(std::string_view folder, std::span<const protocol::FileInfo> fs,
                                std::span<const protocol::FileInfo* const> stored,
                                metadataTracker& meta) {
  return mergeFiles(folder, deviceBytes(protocol::LocalDeviceID), fs, stored, meta, true);
}

bool Instance::mergeFiles(std::string_view folder, std::string_view device,
                          std::span<const protocol::FileInfo> fs,
                          std::span<const protocol::FileInfo* const> known, metadataTracker& meta,
                          bool withSequences) {
  readWriteTransaction t(*this);
  // The caller's own device, always 32 bytes.
  const auto dev = protocol::DeviceIDFromBytes(asBytes(device));
  std::string sk;
  std::vector<size_t> order;
  if (known.empty()) {
    order = lastOccurrences(fs);
  } else {
    order.resize(fs.size());
    std::iota(order.begin(), order.end(), 0);
  }
  // The stored records and version lists of a part of the records are read
  // ahead, each kind in one walk in key order. The names are distinct, so
  // no list read ahead has been written by this transaction when its
  // record's turn comes, and the folder's update lock keeps other writers
  // away: each read gives what it would give in its turn.
  constexpr size_t kReadAhead = 1000;
  std::vector<std::string> dks, gks;
  std::vector<std::optional<FileInfoTruncated>> read;
  std::vector<base::Result<std::string>> lists;
  for (size_t from = 0; from < order.size(); from += kReadAhead) {
    const auto part = std::span(order).subspan(from, std::min(kReadAhead, order.size() - from));
    dks.resize(part.size());
    gks.resize(part.size());
    for (size_t j = 0; j < part.size(); j++) {
      const auto& name = fs[part[j]].Name;
      if (auto err = deviceKeyInto(dks[j], folder, device, name)) keyFailure(err);
      if (auto err = globalKeyInto(gks[j], folder, name)) keyFailure(err);
    }
    if (known.empty()) {
      // From the snapshot; one that cannot be read or decoded counts as none.
      read.assign(part.size(), std::nullopt);
      GetMany(
          store(), dks,
          [&](size_t j, const base::Result<std::string_view>& val) {
            if (!val) return;
            FileInfoTruncated ef;
            if (!ef.Unmarshal(asBytes(*val))) read[j] = std::move(ef);
          },
          t.snapshot());
    }
    lists.assign(part.size(), base::Fail(ErrNotFound));
    GetMany(store(), gks, [&](size_t j, const base::Result<std::string_view>& val) {
      if (val) {
        lists[j] = std::string(*val);
      } else {
        lists[j] = base::Fail(val.error());
      }
    });

    for (size_t j = 0; j < part.size(); j++) {
      const auto& f = fs[part[j]];
      const auto& dk = dks[j];
      // A stored record with the same version and invalid flag passes the
      // new one over; any other moves its counts to the new one and gives
      // up its sequence entry.
      std::optional<int64_t> storedSeq;
      if (!known.empty()) {
        if (const protocol::FileInfo* k = known[part[j]]) {
          if (k->Version.Equal(f.Version) && k->Invalid == f.Invalid) continue;
          meta.removeFile(dev, *k);
          storedSeq = k->Sequence;
        }
      } else if (const auto& ef = read[j]) {
        if (ef->Version.Equal(f.Version) && ef->Invalid == f.Invalid) continue;
        meta.removeFile(dev, *ef);
        storedSeq = ef->Sequence;
      }

      meta.addFile(dev, f);
      if (withSequences) {
        // The record's sequence entries change in the same piece of the
        // batch as the record itself (pieces are cut only between records),
        // so a crash never leaves a record with two entries or none.
        if (storedSeq) {
          if (auto err = sequenceKeyInto(sk, folder, *storedSeq)) keyFailure(err);
          t.Delete(sk);
          if (l().IsDebugging()) {
            l().Debugf("removing sequence; folder={} sequence={} {}", logFolder(folder), *storedSeq,
                       f.Name);
          }
        }
        if (auto err = sequenceKeyInto(sk, folder, f.Sequence)) keyFailure(err);
        t.Put(sk, dk);
        if (l().IsDebugging()) {
          l().Debugf("adding sequence; folder={} sequence={} {}", logFolder(folder), f.Sequence,
                     f.Name);
        }
      }
      t.insertFile(dk, folder, device, f);
      t.updateGlobal(gks[j], lists[j], folder, device, f, &meta);
      t.checkFlush();
    }
  }
  t.close();
  return t.localMayNeed();
}

void Instance::addSequences(std::string_view folder, std::span<const protocol::FileInfo> fs) {
  readWriteTransaction t(*this);
  std::string sk, dk;
  for (const auto& f : fs) {
    if (auto err = sequenceKeyInto(sk, folder, f.Sequence)) keyFailure(err);
    if (auto err = deviceKeyInto(dk, folder, deviceBytes(protocol::LocalDeviceID), f.Name)) {
      keyFailure(err);
    }
    t.Put(sk, dk);
    if (l().IsDebugging()) {
      l().Debugf("adding sequence; folder={} sequence={} {}", logFolder(folder), f.Sequence,
                 f.Name);
    }
    t.checkFlush();
  }
}

void Instance::removeSequences(std::string_view folder, std::span<const protocol::FileInfo> fs) {
  readWriteTransaction t(*this);
  std::string sk;
  for (const auto& f : fs) {
    if (auto err = sequenceKeyInto(sk, folder, f.Sequence)) keyFailure(err);
    t.Delete(sk);
    if (l().IsDebugging()) {
      l().Debugf("removing sequence; folder={} sequence={} {}", logFolder(folder), f.Sequence,
                 f.Name);
    }
    t.checkFlush();
  }
}

}  // namespace tw::db

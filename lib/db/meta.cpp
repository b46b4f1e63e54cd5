/*
 * Tallies live in a vector of per-device entries, and indexes_ maps each device ID to its position
 * there. Changes to a device's counts take mut_ for writing and go through entry(), which finds or
 * creates the slot; reads take the shared lock and create nothing. Unmarshal replaces vector and
 * map under one lock, so positions stay valid. A Created of zero is stored along with the counts,
 * as the sign that they need rebuilding.
 */
#include "db/meta.h"

#include "db/leveldb_dbinstance.h"

namespace tw::db {

namespace {

// The one count a record moves.
int32_t& countFor(Counts& c, const countedRecord& r) {
  // The order of the tests decides: a deleted directory moves Deleted alone, because that flag is
  // looked at first.
  if (r.deleted) return c.Deleted;
  if (r.directory) return c.Directories;
  if (r.symlink) return c.Symlinks;
  return c.Files;
}

}  // namespace

// The map holds positions rather than pointers because growing the vector may move its elements.
// For the same reason the returned reference must not be kept once another entry is created.
Counts& metadataTracker::entry(const protocol::DeviceID& dev) {
  if (auto it = indexes_.find(dev); it != indexes_.end()) return counts_.Counts[it->second];
  indexes_.emplace(dev, counts_.Counts.size());
  auto& c = counts_.Counts.emplace_back();
  c.DeviceID.assign(dev.Bytes().begin(), dev.Bytes().end());
  return c;
}

void metadataTracker::add(const protocol::DeviceID& dev, const countedRecord& r) {
  // Returning before entry() keeps an invalid record from creating an empty slot.
  if (r.invalid) return;
  sync::LockGuard g(mut_);
  auto& c = entry(dev);
  countFor(c, r)++;
  c.Bytes += r.size;
  if (r.sequence > c.Sequence) c.Sequence = r.sequence;
}

// Sequence is left alone: taking out the record with the highest sequence does not lower it.
void metadataTracker::remove(const protocol::DeviceID& dev, const countedRecord& r) {
  if (r.invalid) return;
  sync::LockGuard g(mut_);
  auto& c = entry(dev);
  countFor(c, r)--;
  c.Bytes -= r.size;
  // A negative count means the counts missed a record somewhere; clamp it
  // and have the next opening of the folder count afresh.
  for (int32_t* n : {&c.Deleted, &c.Files, &c.Directories, &c.Symlinks}) {
    if (*n < 0) {
      *n = 0;
      counts_.Created = 0;
    }
  }
}

void metadataTracker::resetAll(const protocol::DeviceID& dev) {
  sync::LockGuard g(mut_);
  auto& c = entry(dev);
  // The ID is carried across the wipe because indexes_ still points at this slot, and without it
  // the stored set would not load back.
  auto id = std::move(c.DeviceID);
  c = db::Counts{};
  c.DeviceID = std::move(id);
}

void metadataTracker::resetCounts(const protocol::DeviceID& dev) {
  sync::LockGuard g(mut_);
  auto& c = entry(dev);
  c.Files = c.Directories = c.Symlinks = c.Deleted = 0;
  c.Bytes = 0;
}

void metadataTracker::raiseSequence(const protocol::DeviceID& dev, int64_t seq) {
  sync::LockGuard g(mut_);
  auto& c = entry(dev);
  if (seq > c.Sequence) c.Sequence = seq;
}

Counts metadataTracker::Counts(const protocol::DeviceID& dev) const {
  sync::ReadGuard g(mut_);
  if (auto it = indexes_.find(dev); it != indexes_.end()) return counts_.Counts[it->second];
  return db::Counts{};
}

int64_t metadataTracker::nextSeq(const protocol::DeviceID& dev) {
  sync::LockGuard g(mut_);
  return ++entry(dev).Sequence;
}

std::vector<protocol::DeviceID> metadataTracker::devices() const {
  sync::ReadGuard g(mut_);
  std::vector<protocol::DeviceID> out;
  for (const auto& c : counts_.Counts) {
    auto id = storedDeviceID(c.DeviceID);
    if (c.Sequence <= 0 || !id || *id == globalDeviceID || *id == protocol::LocalDeviceID) continue;
    out.push_back(*id);
  }
  return out;
}

base::Time metadataTracker::Created() const {
  sync::ReadGuard g(mut_);
  return base::Time::UnixNano(counts_.Created);
}

void metadataTracker::SetCreated(const base::Time& now) {
  sync::LockGuard g(mut_);
  counts_.Created = now.UnixNanos();
}

void metadataTracker::markStale() {
  sync::LockGuard g(mut_);
  counts_.Created = 0;
}

std::vector<uint8_t> metadataTracker::Marshal() const {
  sync::ReadGuard g(mut_);
  return counts_.Marshal().value();
}

base::Error metadataTracker::Unmarshal(std::span<const uint8_t> data) {
  CountsSet set;
  if (auto err = set.Unmarshal(data)) return err;
  std::unordered_map<protocol::DeviceID, size_t> indexes;
  for (size_t i = 0; i < set.Counts.size(); i++) {
    const auto& bytes = set.Counts[i].DeviceID;
    auto id = storedDeviceID(bytes);
    if (!id) {
      return base::NewError("stored counts: device ID of " + std::to_string(bytes.size()) +
                            " bytes");
    }
    // If the stored set repeats a device, lookups use its last entry while the earlier ones stay
    // in the vector.
    indexes[*id] = i;
  }
  sync::LockGuard g(mut_);
  counts_ = std::move(set);
  indexes_ = std::move(indexes);
  return {};
}

base::Error metadataTracker::toDB(Instance& db, std::string_view folder) const {
  auto key = db.folderMetaKey(folder);
  if (!key) return key.error();
  // Marshal releases the lock before Put runs, so a change made in between is not in the stored
  // value.
  auto val = Marshal();
  return db.store().Put(*key, {reinterpret_cast<const char*>(val.data()), val.size()});
}

base::Error metadataTracker::fromDB(Instance& db, std::string_view folder) {
  auto key = db.folderMetaKey(folder);
  if (!key) return key.error();
  auto val = db.store().Get(*key);
  if (!val) return val.error();
  return Unmarshal(asBytes(*val));
}

}  // namespace tw::db

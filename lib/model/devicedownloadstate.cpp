/*
 * Records the blocks a device has announced, as one bitmap per file, and answers look-ups from
 * them. An update first fetches the block bounds with no lock held, then finds or creates the
 * folder's state under the outer lock, and last changes the file entries under that folder's own
 * lock. Look-ups go through the same two levels, and a block counts only at the exact version it
 * was announced for.
 */
#include "model/devicedownloadstate.h"

namespace tw::model {

using protocol::FileDownloadProgressUpdate;

// ---- blockIndexSet ----

bool blockIndexSet::insert(int32_t index) {
  if (index < 0) return false;
  const size_t word = static_cast<size_t>(index) / 64;
  const uint64_t bit = uint64_t{1} << (index % 64);
  // Grows just to the word needed: index 130 is bit 2 of word 2, so the vector becomes three words
  // long.
  if (word >= words_.size()) words_.resize(word + 1);
  // A repeated index must leave count_ alone, because size() reports it as the number of distinct
  // blocks.
  if (words_[word] & bit) return false;
  words_[word] |= bit;
  count_++;
  return true;
}

bool blockIndexSet::contains(int32_t index) const {
  if (index < 0) return false;
  const size_t word = static_cast<size_t>(index) / 64;
  // The length check comes first: words past the highest inserted index were never allocated.
  return word < words_.size() && (words_[word] & (uint64_t{1} << (index % 64))) != 0;
}

// ---- deviceFolderDownloadState ----

namespace {

blockIndexSet indexesWithin(const std::vector<int32_t>& indexes, int32_t bound) {
  blockIndexSet out;
  for (int32_t i : indexes) {
    // Filtering before the insert also limits memory. The bitmap grows up to its highest index, so
    // a single index near 2^31 would otherwise allocate about 256 MiB.
    if (i >= 0 && i < bound) out.insert(i);
  }
  return out;
}

}  // namespace

void deviceFolderDownloadState::Update(const std::vector<FileDownloadProgressUpdate>& updates,
                                       const std::vector<std::optional<int32_t>>& bounds) {
  sync::LockGuard g(mut_);
  for (size_t i = 0; i < updates.size(); i++) {
    const FileDownloadProgressUpdate& u = updates[i];
    auto it = files_.find(u.Name);
    switch (u.UpdateType) {
      case protocol::UpdateTypeForget:
        // Only ever removes, so it needs no bound.
        if (it != files_.end() && it->second.version.Equal(u.Version)) files_.erase(it);
        break;
      case protocol::UpdateTypeAppend: {
        // The size check makes a bounds vector that is too short count as "no record" instead of
        // being read past its end.
        if (i >= bounds.size() || !bounds[i]) break;  // no global record of the name
        const int32_t bound = *bounds[i];
        if (it == files_.end()) {
          files_.emplace(u.Name, deviceFolderFileDownloadState{indexesWithin(u.BlockIndexes, bound),
                                                               u.Version});
        } else if (!it->second.version.Equal(u.Version)) {
          // Another version replaces the whole entry; indexes announced for the old content must
          // not answer for the new one.
          it->second =
              deviceFolderFileDownloadState{indexesWithin(u.BlockIndexes, bound), u.Version};
        } else {
          for (int32_t idx : u.BlockIndexes) {
            if (idx >= 0 && idx < bound) it->second.blockIndexes.insert(idx);
          }
        }
        break;
      }
      default:
        break;  // an update type this version does not know
    }
  }
}

bool deviceFolderDownloadState::Has(const std::string& name, const protocol::Vector& version,
                                    int32_t index) const {
  sync::ReadGuard g(mut_);
  auto it = files_.find(name);
  return it != files_.end() && it->second.version.Equal(version) &&
         it->second.blockIndexes.contains(index);
}

std::map<std::string, int> deviceFolderDownloadState::GetBlockCounts() const {
  sync::ReadGuard g(mut_);
  std::map<std::string, int> out;
  // A file whose set is empty is still listed, with count 0.
  for (const auto& [name, st] : files_) out.emplace(name, st.blockIndexes.size());
  return out;
}

// ---- deviceDownloadState ----

void deviceDownloadState::Update(const std::string& folder,
                                 const std::vector<FileDownloadProgressUpdate>& updates,
                                 const GlobalBlockCount& globalBlocks) {
  // The bounds come from the index database: read them before any lock.
  std::vector<std::optional<int32_t>> bounds(updates.size());
  // Slots of other update types stay empty, so that bounds[i] keeps matching updates[i].
  for (size_t i = 0; i < updates.size(); i++) {
    if (updates[i].UpdateType == protocol::UpdateTypeAppend)
      bounds[i] = globalBlocks(updates[i].Name);
  }

  deviceFolderDownloadState* fs = nullptr;
  {
    sync::ReadGuard g(mut_);
    if (auto it = folders_.find(folder); it != folders_.end()) fs = it->second.get();
  }
  if (fs == nullptr) {
    // Only the reader task writes, so nobody made it in between.
    sync::LockGuard g(mut_);
    auto& slot = folders_[folder];
    if (!slot) slot = std::make_unique<deviceFolderDownloadState>();
    fs = slot.get();
  }
  // The outer lock is already released. The pointer holds even if the map rehashes, since the map
  // moves only the unique_ptr and not the state behind it.
  fs->Update(updates, bounds);
}

bool deviceDownloadState::Has(const std::string& folder, const std::string& name,
                              const protocol::Vector& version, int32_t index) const {
  const deviceFolderDownloadState* fs = nullptr;
  {
    sync::ReadGuard g(mut_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return false;
    fs = it->second.get();
  }
  return fs->Has(name, version, index);
}

std::optional<std::map<std::string, int>> deviceDownloadState::GetBlockCounts(
    const std::string& folder) const {
  sync::ReadGuard g(mut_);
  auto it = folders_.find(folder);
  if (it == folders_.end()) return std::nullopt;
  return it->second->GetBlockCounts();
}

std::unique_ptr<deviceDownloadState> newDeviceDownloadState() {
  return std::make_unique<deviceDownloadState>();
}

// ---- Null-tolerant forms ----

void Update(deviceDownloadState* s, const std::string& folder,
            const std::vector<FileDownloadProgressUpdate>& updates,
            const GlobalBlockCount& globalBlocks) {
  if (s != nullptr) s->Update(folder, updates, globalBlocks);
}

bool Has(const deviceDownloadState* s, const std::string& folder, const std::string& name,
         const protocol::Vector& version, int32_t index) {
  return s != nullptr && s->Has(folder, name, version, index);
}

std::optional<std::map<std::string, int>> GetBlockCounts(const deviceDownloadState* s,
                                                         const std::string& folder) {
  if (s == nullptr) return std::nullopt;
  return s->GetBlockCounts(folder);
}

}  // namespace tw::model

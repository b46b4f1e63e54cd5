/*
 * Turns the current state of a device's pulls into the APPEND and FORGET messages that bring the
 * device up to date, by comparing each pull with what was recorded at the last call. Each update
 * both produces messages and rewrites the record, so its result has to be sent: the next call
 * assumes the device got it. Cleanup goes through destroy, which forgets whatever is still
 * recorded.
 */
#include "model/sentdownloadstate.h"

#include <set>
#include <utility>

namespace tw::model {

using protocol::FileDownloadProgressUpdate;

namespace {

FileDownloadProgressUpdate append(const std::string& name, const protocol::Vector& version,
                                  std::vector<int32_t> indexes) {
  return {protocol::UpdateTypeAppend, name, version, std::move(indexes)};
}

FileDownloadProgressUpdate forget(const std::string& name, const protocol::Vector& version) {
  return {protocol::UpdateTypeForget, name, version, {}};
}

}  // namespace

DownloadUpdates sentFolderDownloadState::update(const std::vector<const PullerState*>& pullers) {
  DownloadUpdates out;
  std::set<std::string> seen;
  for (const PullerState* p : pullers) {
    const protocol::FileInfo& file = p->File();
    const std::string& name = file.Name;
    // Recorded before any of the skips below, so the sweep at the end does not forget a file that
    // merely had no news.
    seen.insert(name);
    // The time before the list: a block that arrives in between then shows
    // up as a newer time at the next tick rather than going unnoticed.
    base::Time updated = p->AvailableUpdated();
    std::vector<int32_t> available = p->Available();
    base::Time created = p->Created();

    auto it = files_.find(name);
    if (it == files_.end()) {
      // No entry is made, so a pull that ends before its first block causes no FORGET either.
      if (available.empty()) continue;  // nothing to tell yet
      out.push_back(append(name, file.Version, available));
      files_.emplace(
          name, sentFolderFileDownloadState{std::move(available), file.Version, updated, created});
      continue;
    }
    sentFolderFileDownloadState& e = it->second;
    bool sameVersion = e.version.Equal(file.Version);
    if (sameVersion && e.updated.Equal(updated)) continue;
    if (sameVersion && e.created.Equal(created)) {
      // The same pull with more blocks: announce those beyond what was told.
      e.updated = updated;
      if (available.size() <= e.blockIndexes.size()) continue;
      // Relies on the block list only growing at its end during one pull: with [1 0] told and [1 0
      // 2] available, the first two are skipped and [2] is sent.
      std::vector<int32_t> added(available.begin() + static_cast<ptrdiff_t>(e.blockIndexes.size()),
                                 available.end());
      e.blockIndexes.insert(e.blockIndexes.end(), added.begin(), added.end());
      out.push_back(append(name, file.Version, std::move(added)));
      continue;
    }
    // Another version, or a new pull of this one: start the file over.
    out.push_back(forget(name, e.version));
    // Copies the list, which the next line moves from; the FORGET above likewise needs the old
    // version before the entry is overwritten.
    out.push_back(append(name, file.Version, available));
    e = sentFolderFileDownloadState{std::move(available), file.Version, updated, created};
  }

  for (auto it = files_.begin(); it != files_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    out.push_back(forget(it->first, it->second.version));
    it = files_.erase(it);
  }
  return out;
}

DownloadUpdates sentFolderDownloadState::destroy() {
  DownloadUpdates out;
  out.reserve(files_.size());
  for (const auto& [name, e] : files_) out.push_back(forget(name, e.version));
  files_.clear();
  return out;
}

DownloadUpdates sentDownloadState::update(const std::string& folder,
                                          const std::vector<const PullerState*>& pullers) {
  // Indexing creates the folder even when there are no pulls, so folders() lists it until cleanup.
  return folderStates_[folder].update(pullers);
}

std::vector<std::string> sentDownloadState::folders() const {
  std::vector<std::string> out;
  out.reserve(folderStates_.size());
  for (const auto& [folder, st] : folderStates_) out.push_back(folder);
  return out;
}

DownloadUpdates sentDownloadState::cleanup(const std::string& folder) {
  auto it = folderStates_.find(folder);
  if (it == folderStates_.end()) return {};
  DownloadUpdates out = it->second.destroy();
  folderStates_.erase(it);
  return out;
}

}  // namespace tw::model

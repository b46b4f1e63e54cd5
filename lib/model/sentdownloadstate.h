// What the progress emitter has told one device about the files it is
// pulling, per folder and file, so that each tick sends only what changed:
// APPEND for new blocks, FORGET for a version or pull that is over. Plain
// state, owned by the emitter and guarded by its lock; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/pullerstate.h"
#include "protocol/bep.h"
#include "protocol/vector.h"

namespace tw::model {

using DownloadUpdates = std::vector<protocol::FileDownloadProgressUpdate>;

struct sentFolderFileDownloadState {
  std::vector<int32_t> blockIndexes;  // announced so far
  protocol::Vector version;           // of the file being pulled
  base::Time updated;                 // the pull's AvailableUpdated, as last seen
  base::Time created;                 // identifies the pull attempt
};

class sentFolderDownloadState {
 public:
  // The updates that bring the device from what it was told to the given
  // pulls of this folder, which become what it was told. Files not among
  // them are forgotten.
  DownloadUpdates update(const std::vector<const PullerState*>& pullers);
  // FORGET for every file told, and forgets them all.
  DownloadUpdates destroy();

  const std::map<std::string, sentFolderFileDownloadState>& files() const { return files_; }

 private:
  std::map<std::string, sentFolderFileDownloadState> files_;
};

class sentDownloadState {
 public:
  // update of the folder's state, made when missing.
  DownloadUpdates update(const std::string& folder, const std::vector<const PullerState*>& pullers);
  std::vector<std::string> folders() const;
  // destroy of the folder's state, which is then dropped; nothing when the
  // folder is not held.
  DownloadUpdates cleanup(const std::string& folder);

 private:
  std::map<std::string, sentFolderDownloadState> folderStates_;
};

}  // namespace tw::model

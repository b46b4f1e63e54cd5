// What one connected device can serve from its temporary files: per folder
// and file, the version it is pulling and the indexes of the blocks it has
// announced in DOWNLOAD_PROGRESS messages. The model keeps one per
// connected device under its peer lock; only the device's reader task
// updates it, block-source searches and completion read it from other
// threads. Memory stays within the folder's own index: a file's indexes
// form a set bounded by the block count of the folder's global record of
// that name. Not copyable; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/bep.h"
#include "protocol/vector.h"
#include "sync/sync.h"

namespace tw::model {

// The block count of the folder's global record of a name, or none when the
// folder has no global record of it.
using GlobalBlockCount = std::function<std::optional<int32_t>(const std::string& name)>;

// A set of block indexes in [0, bound), one bit each.
class blockIndexSet {
 public:
  // False when the index was already there.
  bool insert(int32_t index);
  bool contains(int32_t index) const;
  int size() const { return count_; }

 private:
  std::vector<uint64_t> words_;
  int count_ = 0;
};

struct deviceFolderFileDownloadState {
  blockIndexSet blockIndexes;
  protocol::Vector version;
};

class deviceFolderDownloadState {
 public:
  deviceFolderDownloadState() = default;
  deviceFolderDownloadState(const deviceFolderDownloadState&) = delete;
  deviceFolderDownloadState& operator=(const deviceFolderDownloadState&) = delete;

  // Applies the updates in order. bounds[i] is the global block count for
  // updates[i] when it is an APPEND (none: no global record, the update is
  // dropped); indexes outside [0, count) are dropped.
  void Update(const std::vector<protocol::FileDownloadProgressUpdate>& updates,
              const std::vector<std::optional<int32_t>>& bounds);
  bool Has(const std::string& name, const protocol::Vector& version, int32_t index) const;
  std::map<std::string, int> GetBlockCounts() const;

 private:
  mutable sync::RWMutex mut_;
  std::unordered_map<std::string, deviceFolderFileDownloadState> files_;  // guarded by mut_
};

class deviceDownloadState {
 public:
  deviceDownloadState() = default;
  deviceDownloadState(const deviceDownloadState&) = delete;
  deviceDownloadState& operator=(const deviceDownloadState&) = delete;

  // Applies the updates to the folder, making its state when missing.
  // globalBlocks is asked once per APPEND, before any lock is taken. Only
  // the device's reader task calls this.
  void Update(const std::string& folder,
              const std::vector<protocol::FileDownloadProgressUpdate>& updates,
              const GlobalBlockCount& globalBlocks);
  // True when the device announced that block of that file at that version.
  bool Has(const std::string& folder, const std::string& name, const protocol::Vector& version,
           int32_t index) const;
  // File name -> announced blocks, or none for a folder without updates.
  std::optional<std::map<std::string, int>> GetBlockCounts(const std::string& folder) const;

 private:
  mutable sync::RWMutex mut_;
  // Guarded by mut_; folders are never removed, so a found one stays valid.
  std::unordered_map<std::string, std::unique_ptr<deviceFolderDownloadState>> folders_;
};

std::unique_ptr<deviceDownloadState> newDeviceDownloadState();

// The forms for a look-up of the model's map that may find no state (a
// device without a connection): updates are ignored, Has answers false and
// GetBlockCounts none.
void Update(deviceDownloadState* s, const std::string& folder,
            const std::vector<protocol::FileDownloadProgressUpdate>& updates,
            const GlobalBlockCount& globalBlocks);
bool Has(const deviceDownloadState* s, const std::string& folder, const std::string& name,
         const protocol::Vector& version, int32_t index);
std::optional<std::map<std::string, int>> GetBlockCounts(const deviceDownloadState* s,
                                                         const std::string& folder);

}  // namespace tw::model

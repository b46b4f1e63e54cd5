// Completion and sizes: how much of a folder there is and how much a device
// still lacks. Nothing here changes any state.
#include "base/quote.h"
#include "db/set.h"
#include "model/debug.h"
#include "model/devicedownloadstate.h"
#include "model/model.h"
#include "model/progressemitter.h"

namespace tw::model {

namespace {

// A folder whose only remaining work is deletions reads this, not 100.
constexpr double kDeletesOnlyPct = 95;

}  // namespace

// For a folder without a file set every field is 0, the percentage included.
FolderCompletion Model::Completion(const protocol::DeviceID& device, const std::string& folder) {
  std::shared_ptr<db::FileSet> set;
  {
    readLock g(fmut_);
    // Copying the shared pointer keeps the set alive, so the walk below can run without the folder
    // lock even if the folder is removed meanwhile.
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) set = it->second;
  }
  if (!set) return {};

  const int64_t globalBytes = set->GlobalSize().Bytes;
  // Avoids dividing by zero. Missing empty files are not counted in this case.
  if (globalBytes == 0) return {.CompletionPct = 100};

  // Stays empty when the device has no download state. The counts are fetched under the lock and
  // used after it is released.
  std::optional<std::map<std::string, int>> downloaded;
  {
    readLock p(pmut_);
    if (auto it = deviceDownloads_.find(device); it != deviceDownloads_.end()) {
      downloaded = GetBlockCounts(it->second.get(), folder);
    }
  }

  int64_t needBytes = 0;
  int64_t needItems = 0;
  int64_t needDeletes = 0;
  set->WithNeedTruncated(device, [&](db::FileIntf f) {
    if (f.IsDeleted()) {
      needDeletes++;
      return true;
    }
    int64_t have = 0;
    if (downloaded) {
      if (auto it = downloaded->find(f.FileName()); it != downloaded->end()) {
        // Widened before multiplying, so a large file cannot overflow 32 bits.
        have = static_cast<int64_t>(it->second) * f.BlockSize();
      }
    }
    // The last block may be short: 3 blocks of 131072 make 393216 for a file of 300000 bytes, so
    // the difference is clamped to 0.
    needBytes += std::max<int64_t>(f.FileSize() - have, 0);
    needItems++;
    return true;
  });

  // With 128 of 1000 bytes needed the ratio is 0.128 and the percentage 87.2.
  const double needRatio = static_cast<double>(needBytes) / static_cast<double>(globalBytes);
  double pct = 100 * (1 - needRatio);
  if (needBytes == 0 && needDeletes > 0) pct = kDeletesOnlyPct;
  if (l().IsDebugging()) {
    l().Debugf("{} Completion({}, {}): {:f} ({} / {} = {:f})", String(), device.String(),
               base::Quote(folderLogName(folder)), pct, needBytes, globalBytes, needRatio);
  }
  return {.CompletionPct = pct,
          .NeedBytes = needBytes,
          .NeedItems = needItems,
          .GlobalBytes = globalBytes,
          .NeedDeletes = needDeletes};
}

db::Counts Model::GlobalSize(const std::string& folder) {
  readLock g(fmut_);
  if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) {
    return it->second->GlobalSize();
  }
  return {};
}

db::Counts Model::LocalSize(const std::string& folder) {
  readLock g(fmut_);
  if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) {
    return it->second->LocalSize();
  }
  return {};
}

db::Counts Model::NeedSize(const std::string& folder) {
  readLock g(fmut_);
  // Pull progress is subtracted even without a file set, so Bytes can end up negative.
  db::Counts result;
  if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) {
    // at() throws if the folder has a file set but no configuration; the two maps must be kept in
    // step.
    const bool ignoreDelete = folderCfgs_.at(folder).IgnoreDelete;
    it->second->WithNeedTruncated(protocol::LocalDeviceID, [&](db::FileIntf f) {
      // Completion has no such exception and counts these deletions.
      if (ignoreDelete && f.IsDeleted()) return true;
      if (f.IsDeleted()) {
        result.Deleted++;
      } else if (f.IsDirectory()) {
        result.Directories++;
      } else if (f.IsSymlink()) {
        result.Symlinks++;
      } else {
        result.Files++;
      }
      // Directories and links add 128 bytes each.
      result.Bytes += f.FileSize();
      return true;
    });
  }
  // The emitter's lock is taken inside the folder lock, never around it.
  result.Bytes -= progressEmitter_->BytesCompleted(folder);
  if (l().IsDebugging()) {
    l().Debugf("{} NeedSize({}): {}", String(), base::Quote(folderLogName(folder)), result);
  }
  return result;
}

}  // namespace tw::model

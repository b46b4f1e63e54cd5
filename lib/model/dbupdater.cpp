#include "model/dbupdater.h"

#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/select.h"
#include "base/taskpool.h"
#include "fs/util.h"
#include "model/debug.h"
#include "model/foldermodel.h"
#include "osutil/osutil.h"

namespace tw::model {

namespace {

// Directory syncs of one batch at once, at most: the filesystem commits
// syncs that wait together in one journal write, where one after the other
// each waits for its own.
constexpr size_t kDirSyncWorkers = 16;

// Makes the entries of the directory durable; failures only log.
void syncDir(fs::Filesystem& fs, const std::string& dir) {
  if (auto err = osutil::SyncDir(fs, dir)) l().Debugf("fsync {} failed: {}", base::Quote(dir), err);
}

class dbUpdater {
 public:
  dbUpdater(FolderModel& model, const std::string& folder, fs::Filesystem& fs)
      : model_(model), folder_(folder), fs_(fs) {
    batch_.reserve(kDbUpdateMaxBatchJobs);
  }

  void run(base::Chan<dbUpdateJob>& queue) {
    base::Ticker ticker = model_.clock().NewTicker(kDbUpdateFlushInterval);
    for (;;) {
      dbUpdateJob job;
      bool ok = true;
      int which = base::Select(queue.OnRecv(&job, &ok), ticker.C().OnRecv());
      if (which == 1) {
        if (!batch_.empty()) store();
        continue;
      }
      if (!ok) break;
      job.file.Sequence = 0;
      batchBytes_ += static_cast<int64_t>(job.file.ProtoSize());
      batch_.push_back(std::move(job));
      if (batch_.size() >= kDbUpdateMaxBatchJobs || batchBytes_ > kDbUpdateMaxBatchBytes) store();
    }
    if (!batch_.empty()) store();
  }

 private:
  void store() {
    std::set<std::string> changedDirs;
    std::optional<protocol::FileInfo> lastReceived;
    std::vector<protocol::FileInfo> files;
    files.reserve(batch_.size());
    for (auto& job : batch_) {
      switch (job.jobType) {
        case jobHandleDir:
          // Its entries, and its own entry when it was just made.
          changedDirs.insert(job.file.Name);
          changedDirs.insert(fs::dirName(job.file.Name));
          break;
        case jobHandleFile:
        case jobShortcutFile:
        case jobHandleSymlink:
        case jobDeleteFile:
        case jobDeleteDir:
          // A removal that is not durable may undo itself after a power
          // cut, and the next scan would send the item back to every peer.
          changedDirs.insert(fs::dirName(job.file.Name));
          break;
        case jobInvalidate:
          break;
      }
      if (!job.file.IsInvalid() && !job.file.IsDirectory() &&
          (job.jobType == jobHandleFile || job.jobType == jobDeleteFile ||
           job.jobType == jobHandleSymlink)) {
        lastReceived = job.file;
      }
      files.push_back(std::move(job.file));
    }
    // Each directory once per batch, however many of its entries changed;
    // all of them durable before the records are stored.
    syncDirs(changedDirs);

    model_.updateLocalsFromPulling(folder_, std::move(files));
    if (lastReceived) model_.receivedFile(folder_, *lastReceived);
    batch_.clear();
    batchBytes_ = 0;
  }

  void syncDirs(const std::set<std::string>& dirs) {
    if (dirs.size() == 1) {
      syncDir(fs_, *dirs.begin());
      return;
    }
    if (dirs.empty()) return;
    if (!pool_) {
      pool_ = std::make_unique<base::TaskPool>(kDirSyncWorkers, kDirSyncWorkers,
                                               base::TaskPool::Start::kOnDemand);
    }
    std::latch done(static_cast<std::ptrdiff_t>(dirs.size()));
    for (const auto& dir : dirs) {
      auto err = pool_->Submit([this, &dir, &done] {
        syncDir(fs_, dir);
        done.count_down();
      });
      // The pool is stopped only by its owner, after the last batch.
      if (err) base::Bug("database updater: sync pool refused a directory: " + err.Text());
    }
    done.wait();
  }

  FolderModel& model_;
  const std::string& folder_;
  fs::Filesystem& fs_;
  std::vector<dbUpdateJob> batch_;
  int64_t batchBytes_ = 0;
  // Started at the first batch with more than one directory; its threads
  // end with the updater.
  std::unique_ptr<base::TaskPool> pool_;
};

}  // namespace

void dbUpdaterRoutine(FolderModel& model, const std::string& folder, fs::Filesystem& fs,
                      base::Chan<dbUpdateJob>& queue) {
  dbUpdater(model, folder, fs).run(queue);
}

}  // namespace tw::model

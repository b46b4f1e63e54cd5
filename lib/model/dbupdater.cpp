#include "model/dbupdater.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/select.h"
#include "model/debug.h"
#include "model/foldermodel.h"

namespace tw::model {

namespace {

std::string parentDir(const std::string& name) {
  size_t i = name.rfind('/');
  return i == std::string::npos ? std::string(".") : name.substr(0, i);
}

// Makes the entries of the directory durable; failures only log.
void syncDir(fs::Filesystem& fs, const std::string& dir) {
  auto fd = fs.Open(dir);
  if (!fd) {
    l().Debugf("fsync {} failed: {}", base::Quote(dir), fd.error());
    return;
  }
  if (auto err = (*fd)->Sync()) l().Debugf("fsync {} failed: {}", base::Quote(dir), err);
  (void)(*fd)->Close();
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
          changedDirs.insert(job.file.Name);
          break;
        case jobHandleFile:
        case jobShortcutFile:
          changedDirs.insert(parentDir(job.file.Name));
          break;
        default:
          break;
      }
      if (!job.file.IsInvalid() && !job.file.IsDirectory() &&
          (job.jobType == jobHandleFile || job.jobType == jobDeleteFile ||
           job.jobType == jobHandleSymlink)) {
        lastReceived = job.file;
      }
      files.push_back(std::move(job.file));
    }
    // Each directory once per batch, however many of its entries changed.
    for (const auto& dir : changedDirs) syncDir(fs_, dir);

    model_.updateLocalsFromPulling(folder_, std::move(files));
    if (lastReceived) model_.receivedFile(folder_, *lastReceived);
    batch_.clear();
    batchBytes_ = 0;
  }

  FolderModel& model_;
  const std::string& folder_;
  fs::Filesystem& fs_;
  std::vector<dbUpdateJob> batch_;
  int64_t batchBytes_ = 0;
};

}  // namespace

void dbUpdaterRoutine(FolderModel& model, const std::string& folder, fs::Filesystem& fs,
                      base::Chan<dbUpdateJob>& queue) {
  dbUpdater(model, folder, fs).run(queue);
}

}  // namespace tw::model

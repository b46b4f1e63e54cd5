// The send-only runner: its factory and its pull pass.
#include "model/folder_sendonly.h"

#include <fmt/format.h>

#include "base/format.h"
#include "db/set.h"
#include "ignore/ignore.h"
#include "model/debug.h"

namespace tw::model {

std::shared_ptr<service> sendOnlyFolder::New(FolderModel& model,
                                             const config::FolderConfiguration& cfg,
                                             std::shared_ptr<versioner::Versioner> /*ver*/,
                                             std::shared_ptr<fs::Filesystem> /*fs*/) {
  return std::shared_ptr<sendOnlyFolder>(new sendOnlyFolder(model, cfg));
}

sendOnlyFolder::sendOnlyFolder(FolderModel& model, config::FolderConfiguration cfg)
    : folder(model, std::move(cfg)) {}

std::string sendOnlyFolder::String() const {
  return fmt::format("sendOnlyFolder/{}@{}", logID(), fmt::ptr(this));
}

std::vector<FileError> sendOnlyFolder::PullErrors() { return {}; }

bool sendOnlyFolder::pull() {
  // The pass that the end of the initial scan starts does the work.
  if (!initialScanDone()) return false;

  const std::shared_ptr<db::FileSet> set = model_.folderFiles(cfg_.ID);
  const std::shared_ptr<ignore::Matcher> ignores = model_.folderIgnores(cfg_.ID);
  if (!set) return true;

  std::vector<protocol::FileInfo> batch;
  batch.reserve(kSendOnlyMaxBatchFiles);
  size_t batchBytes = 0;
  auto add = [&](protocol::FileInfo f) {
    batchBytes += f.ProtoSize();
    batch.push_back(std::move(f));
  };

  set->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf fi) {
    if (batch.size() >= kSendOnlyMaxBatchFiles || batchBytes > kSendOnlyMaxBatchBytes) {
      model_.updateLocalsFromPulling(cfg_.ID, std::move(batch));
      batch = {};
      batch.reserve(kSendOnlyMaxBatchFiles);
      batchBytes = 0;
    }

    protocol::FileInfo file = std::move(*fi.Full());
    if (ignores && ignores->ShouldIgnore(file.Name)) {
      file.Invalidate(shortID_);
      l().Debugln(String(), "Handling ignored file", file);
      add(std::move(file));
      return true;
    }

    const std::optional<protocol::FileInfo> cur = model_.CurrentFolderFile(cfg_.ID, file.Name);
    // The walk reads a snapshot: a local record dropped since (a reset of
    // the folder's index) is not there to merge, deletion or not.
    if (!cur) return true;
    if (!file.IsEquivalent(*cur, cfg_.IgnorePerms, false)) return true;

    mergeVersion(file, cur->Version);
    l().Debugln(String(), "Merging versions of identical file", file);
    add(std::move(file));
    return true;
  });

  if (!batch.empty()) model_.updateLocalsFromPulling(cfg_.ID, std::move(batch));
  return true;
}

}  // namespace tw::model

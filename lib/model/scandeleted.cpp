// The receive-only pass: a receive-only folder shares no local changes, so
// its scans only find records whose item vanished or became ignored, store
// each once in its invalid form and drop it from the local index, so that
// a pull brings the item back from a peer.
#include "db/set.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/scan.h"
#include "osutil/osutil.h"

namespace tw::model {

base::Error Model::internalScanFolderDeleted(const base::Context&, const std::string& folder,
                                             const std::vector<std::string>& subdirs) {
  auto t = scanTargetOf(folder);
  if (!t) return t.error();
  std::vector<std::string> subs;
  for (const auto& sub : subdirs) {
    if (sub.empty()) {
      subs.clear();
      break;
    }
    auto end = sub.find_last_not_of('/');
    // A name of only slashes names the root.
    subs.push_back(end == std::string::npos ? "/" : sub.substr(0, end + 1));
  }
  const std::string oldHash = t->ignores->Hash();
  int64_t changes = 0;
  auto err = scanDeleted(*t, std::move(subs), changes);
  finishScan(*t, oldHash, changes);
  return err;
}

base::Error Model::scanDeleted(const scanTarget& t, std::vector<std::string> subs,
                               int64_t& changes) {
  if (auto err = startScan(t, subs)) return err;

  scanBatch batch(
      [&](std::vector<protocol::FileInfo> files) {
        updateLocalsFromScanning(t.folder, files);
        t.set->DropFiles(protocol::LocalDeviceID, files);
      },
      changes);

  if (subs.empty()) subs.emplace_back();
  base::Error err;
  for (const auto& sub : subs) {
    t.set->WithPrefixedHaveTruncated(protocol::LocalDeviceID, sub, [&](db::FileIntf fi) {
      if (batch.full()) {
        if ((err = t.runner->CheckHealth())) return false;
        batch.flush();
      }
      const db::FileInfoTruncated& f = *fi.Truncated();
      const bool ignored = t.ignores->Match(f.Name).IsIgnored();
      if (!f.IsInvalid() && ignored) {
        l().Debugln("setting invalid bit on ignored", f);
      } else if ((f.IsInvalid() && ignored) || (!f.IsInvalid() && f.IsDeleted())) {
        return true;
      } else if (!osutil::IsDeleted(*t.mtimefs, f.Name)) {
        return true;
      }
      batch.append(f.ConvertToInvalidFileInfo(shortID_));
      return true;
    });
    if (err) break;
  }
  if (!err) err = t.runner->CheckHealth();
  if (err) {
    l().Debugf("Stopping scan of folder {} due to: {}", t.cfg.Description(), err);
    return err;
  }
  batch.flush();

  // Not reported: the pass is done either way.
  (void)t.ignores->Load(config::kIgnoreListFile);
  folderStatRef(t.folder)->ScanCompleted();
  t.runner->setState(folderState::idle);
  return {};
}

}  // namespace tw::model

// Index reception: a device's full index or index update of a folder goes
// into the folder's FileSet; the sharing test that admits devices to
// folders; download progress from a device's temporary files.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/quote.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/wirename.h"

namespace tw::model {

namespace {

// FORGET updates for the regular files among the records: a device that
// lists a file in its index no longer serves that version from its
// temporary file.
std::vector<protocol::FileDownloadProgressUpdate> makeForgetUpdate(
    const std::vector<protocol::FileInfo>& files) {
  std::vector<protocol::FileDownloadProgressUpdate> updates;
  updates.reserve(files.size());
  for (const auto& f : files) {
    if (f.IsSymlink() || f.IsDirectory() || f.IsDeleted()) continue;
    protocol::FileDownloadProgressUpdate u;
    u.UpdateType = protocol::UpdateTypeForget;
    u.Name = f.Name;
    u.Version = f.Version;
    updates.push_back(std::move(u));
  }
  return updates;
}

// The block count of the folder's global record of a name.
GlobalBlockCount globalBlocksOf(const std::shared_ptr<db::FileSet>& files) {
  return [files](const std::string& name) -> std::optional<int32_t> {
    auto f = files->GetGlobal(name);
    if (!f) return std::nullopt;
    return static_cast<int32_t>(f->Blocks.size());
  };
}

// Runs the folder runner's pull trigger when it goes out of scope.
class pullOnExit {
 public:
  explicit pullOnExit(std::shared_ptr<service> runner) : runner_(std::move(runner)) {}
  ~pullOnExit() {
    if (runner_) runner_->SchedulePull();
  }
  pullOnExit(const pullOnExit&) = delete;
  pullOnExit& operator=(const pullOnExit&) = delete;

 private:
  std::shared_ptr<service> runner_;
};

}  // namespace

void Model::Index(const protocol::DeviceID& device, const std::string& folder,
                  std::vector<protocol::FileInfo> files) {
  handleIndex(device, folder, std::move(files), false);
}

void Model::IndexUpdate(const protocol::DeviceID& device, const std::string& folder,
                        std::vector<protocol::FileInfo> files) {
  handleIndex(device, folder, std::move(files), true);
}

void Model::handleIndex(const protocol::DeviceID& device, const std::string& name,
                        std::vector<protocol::FileInfo> files, bool update) {
  const std::string_view kind = update ? "Index update" : "Index";
  const std::string folder = translateFolderIDReceive(name);
  files = checkFilesSignagure(device, folder, std::move(files));
  // Log lines name the folder by its wire name, never by a secret text.
  const std::string logName = folderWireName(folder);
  l().Debugf("{} (in): {} / {}: {} files", kind, device, base::Quote(logName), files.size());

  auto unexpected = [&] {
    l().Debugf(
        "{} for unexpected folder ID {} sent from device {}; ensure that the folder exists and "
        "that this device is selected under \"Share With\" in the folder configuration.",
        kind, base::Quote(logName), base::Quote(device.String()));
  };
  if (!folderSharedWith(folder, device)) {
    unexpected();
    return;
  }
  std::shared_ptr<db::FileSet> fs;
  std::shared_ptr<service> runner;
  {
    readLock f(fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) fs = it->second;
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  if (!fs) {
    unexpected();
    return;
  }
  pullOnExit pull(std::move(runner));

  std::shared_ptr<deviceDownloadState> downloads;
  {
    readLock p(pmut_);
    if (auto it = deviceDownloads_.find(device); it != deviceDownloads_.end()) {
      downloads = it->second;
    }
  }
  // Only FORGETs: the global block counts are never asked for.
  model::Update(downloads.get(), folder, makeForgetUpdate(files), globalBlocksOf(fs));

  if (!update) fs->Drop(device);
  fs->Update(device, files);
  bus_.Log(events::kRemoteIndexUpdated, {{"device", device.String()},
                                         {"folder", folder},
                                         {"items", files.size()},
                                         {"version", fs->Sequence(device)}});
}

bool Model::folderSharedWith(const std::string& folder, const protocol::DeviceID& device) {
  writeLock f(fmut_);
  return folderSharedWithLocked(folder, device);
}

bool Model::folderSharedWithLocked(const std::string& folder, const protocol::DeviceID& device) {
  if (auto it = deviceFolders_.find(device); it != deviceFolders_.end()) {
    if (std::find(it->second.begin(), it->second.end(), folder) != it->second.end()) return true;
  }
  if (!folderFiles_.contains(folder)) return false;
  if (!foldersecret::Validate(folder)) return false;
  // A secret folder held here is shared with whoever names it; the
  // tracker writes the device into the configuration.
  AddSharedFolderDeviceLocked(folder, device);
  return true;
}

void Model::DownloadProgress(const protocol::DeviceID& device, const std::string& name,
                             std::vector<protocol::FileDownloadProgressUpdate> updates) {
  const std::string folder = translateFolderIDReceive(name);
  if (!folderSharedWith(folder, device)) return;
  std::shared_ptr<db::FileSet> fs;
  {
    readLock f(fmut_);
    auto it = folderCfgs_.find(folder);
    if (it == folderCfgs_.end() || it->second.Type == config::FolderType::kSendOnly ||
        it->second.DisableTempIndexes) {
      return;
    }
    if (auto fit = folderFiles_.find(folder); fit != folderFiles_.end()) fs = fit->second;
  }
  if (!fs) return;

  std::shared_ptr<deviceDownloadState> downloads;
  {
    readLock p(pmut_);
    if (auto it = deviceDownloads_.find(device); it != deviceDownloads_.end()) {
      downloads = it->second;
    }
  }
  // Outside the peer lock: the bounds come from the index database. A
  // state replaced meanwhile (the device reconnected) takes the update
  // and is dropped with it.
  model::Update(downloads.get(), folder, updates, globalBlocksOf(fs));
  auto counts = GetBlockCounts(downloads.get(), folder);
  bus_.Log(events::kRemoteDownloadProgress,
           {{"device", device.String()},
            {"folder", folder},
            {"state", counts ? nlohmann::json(*counts) : nlohmann::json::object()}});
}

}  // namespace tw::model

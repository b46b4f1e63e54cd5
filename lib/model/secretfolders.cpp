// Secret folders on the wire: the hash that names a secret folder in every
// message and log line, the mapping of received names back to local
// folders, and the tracker bookkeeping of a peer's cluster configuration.
#include <set>

#include "model/debug.h"
#include "model/model.h"

namespace tw::model {

namespace {

// The text with leading and trailing blanks and tabs removed.
std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Model::folderLogName(std::string_view folder) const {
  return db_.folderLogName(folder);
}

std::string Model::translateFolderIDSend(const std::string& folder) {
  {
    readLock s(smut_);
    if (auto it = folderSecrets_.find(folder); it != folderSecrets_.end()) {
      return it->second->Hash();
    }
  }
  // Also a secret folder that is configured but was never added (paused
  // since start-up) goes by its hash.
  auto key = foldersecret::FromString(folder);
  return key ? (*key)->Hash() : folder;
}

std::string Model::translateFolderIDReceive(const std::string& name) {
  auto lookup = [&](const std::string& hash) -> std::optional<std::string> {
    readLock s(smut_);
    auto it = hashsFolder_.find(hash);
    if (it == hashsFolder_.end()) return std::nullopt;
    return it->second;
  };
  if (auto folder = lookup(name)) {
    l().Debugf("translateFolderIDReceive hash {} -> folder {}", name, folderLogName(*folder));
    return *folder;
  }
  auto key = foldersecret::FromString(name);
  if (!key) return name;
  // A peer that sends the secret text instead of its hash reaches only the
  // folder that owns that hash.
  std::string hash = (*key)->Hash();
  if (auto folder = lookup(hash)) {
    l().Debugf("compat translateFolderIDReceive hash {} -> folder {}", hash,
               folderLogName(*folder));
    return *folder;
  }
  return name;
}

void Model::updateFolderDeviceLocked(const protocol::DeviceID& device,
                                     const protocol::ClusterConfig& message) {
  std::set<std::string, std::less<>> shared;
  {
    readLock f(fmut_);
    if (auto it = deviceFolders_.find(device); it != deviceFolders_.end()) {
      for (const auto& folder : it->second) shared.emplace(trimBlanks(folder));
    }
  }
  for (const auto& folder : message.Folders) {
    std::string local = translateFolderIDReceive(folder.ID);
    if (auto it = shared.find(local); it != shared.end()) {
      shared.erase(it);
      continue;
    }
    auto [fc, ok] = cfg_.Folder(local);
    if (!ok || !foldersecret::Validate(local)) continue;
    std::string name;
    {
      readLock p(pmut_);
      if (auto it = helloMessages_.find(device); it != helloMessages_.end()) {
        name = it->second.DeviceName;
      }
    }
    // The tracker writes the peer into the configuration; its error (the
    // device still has no configuration) changes nothing here.
    (void)tracker_.SetupFolderDevice(fc, device, name);
    tracker_.KeepFolderDevice(local, device);
    l().Debugln("updateFolderDeviceLocked Discover Folder", folderLogName(local), "New Device",
                device.String(), name);
  }
  for (const auto& folder : shared) {
    if (!cfg_.Folder(folder).second) continue;
    l().Debugln("updateFolderDeviceLocked remove device", device.String(), "for",
                folderLogName(folder));
    tracker_.NoKeepFolderDevice(folder, device);
  }
}

}  // namespace tw::model

// How a peer's cluster configuration changes our configuration: auto-accept
// of the folders a peer shares, and introducers that vouch for further
// devices (and take back what they introduced). Every change goes through
// the wrapper; the model's own commit then applies it.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/quote.h"
#include "fs/filesystem.h"
#include "fs/util.h"
#include "model/debug.h"
#include "model/folderdeviceset.h"
#include "model/model.h"
#include "model/wirename.h"
#include "osutil/traversessymlink.h"

namespace tw::model {

namespace {

bool names(const std::vector<protocol::DeviceID>& devices, const protocol::DeviceID& device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// The candidate as a cleaned name below the default folder path, or none
// when it could lead anywhere else: an absolute name would replace the
// base when joined, and ".." could climb out of it.
std::optional<std::string> nameBelowBase(std::string_view candidate) {
  if (candidate.starts_with('/')) return std::nullopt;
  auto name = fs::Canonicalize(candidate);  // refuses NUL bytes and escapes upwards
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

// ---- Auto-accept ----

bool Model::handleAutoAccepts(const config::DeviceConfiguration& peer,
                              const protocol::Folder& folder) {
  const std::string local = translateFolderIDReceive(folder.ID);
  if (auto [existing, ok] = cfg_.Folder(local); ok) {
    if (names(existing.DeviceIDs(), peer.DeviceID)) return false;
    config::FolderConfiguration next = existing.Copy();
    next.Devices->push_back({peer.DeviceID, {}});
    auto res = cfg_.SetFolder(next);
    if (res.err) {
      l().Infof("Failed to auto-accept folder {} from {}: {}", describeReceived(folder),
                peer.DeviceID, res.err);
      return false;
    }
    // The handler looks the folder up right after; the commit adds the
    // peer to it in the model.
    res.waiter.Wait();
    l().Infof("Shared {} with {} due to auto-accept", folderLogName(local), peer.DeviceID);
    return true;
  }

  std::string base = cfg_.Options().DefaultFolderPath;
  if (base.empty()) {
    // Unset means the home directory, as "~" would.
    auto home = fs::ExpandTilde("~");
    if (!home) {
      l().Infof("Failed to auto-accept folder {} from {}: {}", describeReceived(folder),
                peer.DeviceID, home.error());
      return false;
    }
    base = *home;
  }
  auto root = fs::NewFilesystem(fs::FilesystemTypeBasic, base);
  // A secret folder not held here goes by its wire name, so the secret
  // never becomes a directory name nor reaches the log through the path.
  for (const std::string& candidate : {folder.Label, folderWireName(local)}) {
    auto name = nameBelowBase(candidate);
    if (!name) {
      l().Debugf("Auto-accept of folder {}: candidate {} leads outside {}",
                 describeReceived(folder), base::Quote(candidate), base);
      continue;
    }
    // A symbolic link on the way would place the folder wherever it points.
    if (auto err = osutil::TraversesSymlink(*root, fs::dirName(*name))) {
      l().Debugf("Auto-accept of folder {}: candidate {}: {}", describeReceived(folder),
                 base::Quote(candidate), err);
      continue;
    }
    auto st = root->Lstat(*name);
    if (st || !fs::IsNotExist(st.error())) continue;

    const std::string path = fs::cleanPath(base + "/" + *name);
    auto cfg =
        config::NewFolderConfiguration(id_, local, folder.Label, fs::FilesystemTypeBasic, path);
    cfg.Devices->push_back({peer.DeviceID, {}});
    auto res = cfg_.SetFolder(cfg);
    if (res.err) {
      l().Infof("Failed to auto-accept folder {} from {}: {}", describeReceived(folder),
                peer.DeviceID, res.err);
      return false;
    }
    res.waiter.Wait();
    l().Infof("Auto-accepted {} folder {} at path {}", peer.DeviceID, describeReceived(folder),
              path);
    return true;
  }
  l().Infof("Failed to auto-accept folder {} from {} due to path conflict",
            describeReceived(folder), peer.DeviceID);
  return false;
}

// ---- Introductions ----

std::pair<folderDeviceSet, bool> Model::handleIntroductions(
    const config::DeviceConfiguration& introducer, const protocol::ClusterConfig& message) {
  folderDeviceSet listed;
  bool changed = false;
  for (const auto& folder : message.Folders) {
    const std::string local = translateFolderIDReceive(folder.ID);
    auto [current, ok] = cfg_.Folder(local);
    if (!ok) continue;
    config::FolderConfiguration next = current.Copy();
    bool folderChanged = false;
    for (const auto& device : folder.Devices) {
      if (device.ID == id_) continue;
      listed.set(device.ID, local);
      // Read afresh: a device introduced for an earlier folder is known now.
      const bool known = cfg_.Devices()->contains(device.ID);
      if (known && names(next.DeviceIDs(), device.ID)) continue;
      if (!known) introduceDevice(device, introducer);
      l().Infof("Sharing folder {} with {} (vouched for by introducer {})",
                describeReceived(folder), device.ID, introducer.DeviceID);
      next.Devices->push_back({device.ID, introducer.DeviceID});
      folderChanged = true;
    }
    if (folderChanged) {
      (void)cfg_.SetFolder(next);
      changed = true;
    }
  }
  return {std::move(listed), changed};
}

void Model::introduceDevice(const protocol::Device& device,
                            const config::DeviceConfiguration& introducer) {
  std::vector<std::string> addresses{"dynamic"};
  for (const auto& addr : device.Addresses) {
    if (addr != "dynamic") addresses.push_back(addr);
  }
  l().Infof("Adding device {} to config (vouched for by introducer {})", device.ID,
            introducer.DeviceID);
  config::DeviceConfiguration dc;
  dc.DeviceID = device.ID;
  dc.Name = device.Name;
  dc.CertName = device.CertName;
  dc.Addresses = std::move(addresses);
  dc.Compression = introducer.Compression;
  dc.IntroducedBy = introducer.DeviceID;
  if (device.Introducer) {
    l().Infof("Device {} is now also an introducer", device.ID);
    dc.Introducer = true;
    dc.SkipIntroductionRemovals = device.SkipIntroductionRemovals;
  }
  (void)cfg_.SetDevice(dc);
}

bool Model::handleDeintroductions(const config::DeviceConfiguration& introducer,
                                  const protocol::ClusterConfig&, const folderDeviceSet& listed) {
  const protocol::DeviceID& by = introducer.DeviceID;
  folderDeviceSet others;  // sharings that the user or someone else made
  bool changed = false;
  // Held: storing a change replaces the wrapper's tables.
  const auto folders = cfg_.Folders();
  for (const auto& [id, current] : *folders) {
    config::FolderConfiguration next = current.Copy();
    auto& entries = *next.Devices;
    bool folderChanged = false;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->IntroducedBy != by) {
        others.set(it->DeviceID, id);
      } else if (!listed.has(it->DeviceID, id)) {
        l().Infof(
            "Unsharing folder {} with {} as introducer {} no longer shares the folder with that "
            "device",
            current.Description(), it->DeviceID, by);
        it = entries.erase(it);
        folderChanged = true;
        continue;
      }
      ++it;
    }
    if (folderChanged) {
      (void)cfg_.SetFolder(next);
      changed = true;
    }
  }

  const auto devices = cfg_.Devices();
  for (const auto& [device, dc] : *devices) {
    if (dc.IntroducedBy != by || listed.hasDevice(device)) continue;
    if (others.hasDevice(device)) {
      l().Infof(
          "Would have removed {} as {} no longer shares any folders, yet there are other folders "
          "that are shared with this device that haven't been introduced by this introducer.",
          device, by);
      continue;
    }
    l().Infof("Removing device {} as introducer {} no longer shares any folders with that device",
              device, by);
    (void)cfg_.RemoveDevice(device);
    changed = true;
  }
  return changed;
}

}  // namespace tw::model

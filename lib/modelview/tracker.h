// The two views between the model and the tracker service of secret
// folders. TrackerService is what the model calls: it announces and
// withdraws secret folders and reports the peers that name them; the model
// never calls it while holding one of its own locks, because the tracker
// holds its own lock while it waits for configuration commits, which take
// the model's. TrackerModel is what the tracker reads of the model: folder
// sizes for its announcements. The model installs itself with SetModel when
// it is made; both live until the process exits. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "config/folderconfiguration.h"
#include "db/structs.h"
#include "protocol/deviceid.h"

namespace tw::modelview {

class TrackerModel {
 public:
  virtual ~TrackerModel();
  // The folder's counts of the global index, of the local device's index
  // and of what the local device still needs; zero counts for a folder the
  // model does not hold.
  virtual db::Counts GlobalSize(const std::string& folder) = 0;
  virtual db::Counts LocalSize(const std::string& folder) = 0;
  virtual db::Counts NeedSize(const std::string& folder) = 0;
};

class TrackerService {
 public:
  virtual ~TrackerService();
  // Stores the size source; the model passes itself once, when it is made.
  virtual void SetModel(TrackerModel* model) = 0;
  // Starts announcing the secret folder under its hash, replacing an
  // announcement already running for that folder ID. A folder that is not
  // a secret folder ends the process ("bug: folder is not secret folder ").
  virtual void AddTrackerFolder(const config::FolderConfiguration& folder) = 0;
  // Stops announcing the folder and forgets the devices kept for it; a
  // folder that was never announced changes nothing.
  virtual void RemoveTrackerFolder(const config::FolderConfiguration& folder) = 0;
  // Adds the device to the configuration when it is not there (under the
  // given name) and to the folder's device list; does not wait for the
  // commits. Fails with "device not exists: <ID>" when the device still has
  // no configuration.
  virtual base::Error SetupFolderDevice(const config::FolderConfiguration& folder,
                                        const protocol::DeviceID& device,
                                        const std::string& name) = 0;
  // Keeps the device in the folder even when announcements stop listing it,
  // and stops keeping it.
  virtual void KeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) = 0;
  virtual void NoKeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) = 0;
};

}  // namespace tw::modelview

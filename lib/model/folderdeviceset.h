// folderDeviceSet: which devices go with which folder, by local folder ID.
// The introductions build one from an introducer's cluster configuration
// and test the configured sharings against it. A plain value; not safe
// for concurrent use. Internal to the model.
#pragma once

#include <map>
#include <set>
#include <string>

#include "protocol/deviceid.h"

namespace tw::model {

class folderDeviceSet {
 public:
  void set(const protocol::DeviceID& device, const std::string& folder) {
    folders_[folder].insert(device);
  }
  // Whether the folder's set holds the device; a folder without a set
  // holds none.
  bool has(const protocol::DeviceID& device, const std::string& folder) const {
    auto it = folders_.find(folder);
    return it != folders_.end() && it->second.contains(device);
  }
  // Whether any folder's set holds the device.
  bool hasDevice(const protocol::DeviceID& device) const {
    for (const auto& [folder, devices] : folders_) {
      if (devices.contains(device)) return true;
    }
    return false;
  }

 private:
  std::map<std::string, std::set<protocol::DeviceID>> folders_;
};

}  // namespace tw::model

// Configuration: the one document that describes what a device does: its
// folders, the devices it knows, the GUI and the global options, and the
// devices and folders the user chose to ignore. A plain value; the live
// one is held by the Wrapper, which hands out deep copies (Copy).
#pragma once

#include <string>
#include <unordered_map>

#include "config/deviceconfiguration.h"
#include "config/folderconfiguration.h"
#include "config/guiconfiguration.h"
#include "config/optionsconfiguration.h"
#include "protocol/deviceid.h"
#include "util/fields.h"

namespace tw::config {

// The layout version this program writes.
inline constexpr int CurrentVersion = 28;

// The qualified name of the XML root element the document was read with.
struct XMLName {
  std::string Space;
  std::string Local;

  static const util::Schema& Describe();
  friend bool operator==(const XMLName&, const XMLName&) = default;
};

struct Configuration {
  int Version = 0;
  util::List<FolderConfiguration> Folders;
  util::List<DeviceConfiguration> Devices;
  GUIConfiguration GUI;
  OptionsConfiguration Options;
  util::List<protocol::DeviceID> IgnoredDevices;
  util::List<std::string> IgnoredFolders;
  config::XMLName XMLName;
  // The own device, set by preparation; not stored.
  protocol::DeviceID MyID;
  // Version as read, before any migration; not stored.
  int OriginalVersion = 0;

  // Stored keys of every field; the defaults live in GUI and Options.
  static const util::Schema& Describe();

  // A copy that shares no list or map with this one; absent lists come
  // back present and empty. Folder filesystems stay shared.
  Configuration Copy() const;
  // Devices by ID; of several entries with one ID the last wins.
  std::unordered_map<protocol::DeviceID, DeviceConfiguration> DeviceMap() const;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

}  // namespace tw::config

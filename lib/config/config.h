// Configuration: the one document that describes what a device does: its
// folders, the devices it knows, the GUI and the global options, and the
// devices and folders the user chose to ignore. A plain value; the live
// one is held by the Wrapper, which hands out deep copies (Copy).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/deviceconfiguration.h"
#include "config/folderconfiguration.h"
#include "config/guiconfiguration.h"
#include "config/optionsconfiguration.h"
#include "protocol/deviceid.h"
#include "util/fields.h"

namespace tw::config {

// The layout version this program writes.
inline constexpr int CurrentVersion = 28;

// Built-in addresses, which the keywords of the listen and discovery-server
// lists stand for.
inline constexpr int DefaultTCPPort = 22330;
// The relay pool: "relay" in the listen addresses.
inline constexpr std::string_view kDefaultRelayPool =
    "dynamic+https://relays.tarnwick.net/endpoint";
// "default" in the listen addresses: TCP on every interface, then the relay pool.
const std::vector<std::string>& DefaultListenAddresses();
// "default-v4", "default-v6" and "default" in the discovery servers: the
// lookup server with the IPv4 announce server, with the IPv6 one, or both.
const std::vector<std::string>& DefaultDiscoveryServersV4();
const std::vector<std::string>& DefaultDiscoveryServersV6();
const std::vector<std::string>& DefaultDiscoveryServers();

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

// A document for the own device: version 28, declared defaults, prepared
// (the own device listed, an API key made).
Configuration New(const protocol::DeviceID& myID);

}  // namespace tw::config

// DeviceConfiguration: one device the configuration knows. A plain value.
#pragma once

#include <string>
#include <vector>

#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "util/fields.h"

namespace tw::config {

struct DeviceConfiguration {
  protocol::DeviceID DeviceID;
  std::string Name;
  util::List<std::string> Addresses;
  protocol::Compression Compression = protocol::CompressMetadata;
  std::string CertName;
  bool Introducer = false;
  bool SkipIntroductionRemovals = false;
  protocol::DeviceID IntroducedBy;
  bool Paused = false;
  util::List<std::string> AllowedNetworks;
  bool AutoAcceptFolders = false;
  int MaxSendKbps = 0;
  int MaxRecvKbps = 0;

  // Stored keys of every field.
  static const util::Schema& Describe();

  // A copy whose address and network lists are its own and present.
  DeviceConfiguration Copy() const;

  friend bool operator==(const DeviceConfiguration&, const DeviceConfiguration&) = default;
};

// Sorted in place by device ID, as 32 unsigned bytes from the first.
using DeviceConfigurationList = std::vector<DeviceConfiguration>;
void Sort(DeviceConfigurationList& l);

}  // namespace tw::config

// FolderConfiguration: one shared folder of the configuration, with the
// devices it is shared with. A plain value; a copy shares only the cached
// filesystem, which is made once when the folder is prepared. Fields whose
// change applies without restarting the folder carry the restart mark
// "false"; RequiresRestartOnly clears them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/foldertype.h"
#include "config/pullorder.h"
#include "config/size.h"
#include "config/versioningconfiguration.h"
#include "fs/filesystem.h"
#include "protocol/deviceid.h"
#include "util/fields.h"

namespace tw::config {

// One device a folder is shared with.
struct FolderDeviceConfiguration {
  protocol::DeviceID DeviceID;
  protocol::DeviceID IntroducedBy;

  // Stored keys of both fields.
  static const util::Schema& Describe();

  friend bool operator==(const FolderDeviceConfiguration&,
                         const FolderDeviceConfiguration&) = default;
};

struct FolderConfiguration {
  // A plain identifier, or the text of the folder's secret.
  std::string ID;
  std::string Label;
  fs::FilesystemType FilesystemType;
  std::string Path;
  FolderType Type = FolderType::kSendReceive;
  util::List<FolderDeviceConfiguration> Devices;
  int RescanIntervalS = 0;
  bool FSWatcherEnabled = false;
  int FSWatcherDelayS = 0;
  bool IgnorePerms = false;
  bool AutoNormalize = false;
  Size MinDiskFree;
  VersioningConfiguration Versioning;
  int Copiers = 0;
  int PullerMaxPendingKiB = 0;
  int Hashers = 0;
  PullOrder Order = PullOrder::kRandom;
  bool IgnoreDelete = false;
  int ScanProgressIntervalS = 0;
  int PullerPauseS = 0;
  int MaxConflicts = 0;
  bool DisableSparseFiles = false;
  bool DisableTempIndexes = false;
  bool Paused = false;
  int WeakHashThresholdPct = 0;
  std::string MarkerName;
  bool UseLargeBlocks = false;
  // The folder's filesystem, made when the folder is prepared; shared by
  // every copy and never part of a stored form.
  std::shared_ptr<fs::Filesystem> cachedFilesystem;
  // Carry values of old XML documents into the migrations only.
  bool DeprecatedReadOnly = false;
  double DeprecatedMinDiskFreePct = 0;
  int DeprecatedPullers = 0;
  // The read-only and read-write texts of a secret folder.
  std::string ReadOnlySecret;
  std::string ReadWriteSecret;

  // Restart marks and stored keys of every field but cachedFilesystem.
  static const util::Schema& Describe();

  // A copy with its own device list (present even when this one's is
  // absent) and versioning parameters; the cached filesystem is shared.
  FolderConfiguration Copy() const;
  // A copy without the fields that apply live (Label, Devices) and without
  // the cached filesystem: two folders whose subsets are equal differ only
  // in what can change while the folder runs.
  FolderConfiguration RequiresRestartOnly() const;

  friend bool operator==(const FolderConfiguration&, const FolderConfiguration&) = default;
};

// Lists sorted in place by ID: device IDs as 32 unsigned bytes from the
// first, folder IDs bytewise.
using FolderDeviceConfigurationList = std::vector<FolderDeviceConfiguration>;
using FolderConfigurationList = std::vector<FolderConfiguration>;
void Sort(FolderDeviceConfigurationList& l);
void Sort(FolderConfigurationList& l);

}  // namespace tw::config

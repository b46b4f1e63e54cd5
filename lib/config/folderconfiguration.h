// FolderConfiguration: one shared folder of the configuration, with the
// devices it is shared with, and the operations that act on the folder's
// directory through its filesystem (root, marker, default ignore file,
// free space) or name it (description, secret hash). A plain value; a copy
// shares only the cached filesystem, which is made once when the folder is
// prepared. Fields whose change applies without restarting the folder
// carry the restart mark "false"; RequiresRestartOnly clears them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/foldertype.h"
#include "config/pullorder.h"
#include "config/size.h"
#include "config/versioningconfiguration.h"
#include "foldersecret/secret.h"
#include "fs/filesystem.h"
#include "protocol/deviceid.h"
#include "util/fields.h"

namespace tw::versioner {
class Versioner;
}  // namespace tw::versioner

namespace tw::config {

// The folder checks' results, told apart by identity.
extern const base::Error ErrPathNotDirectory;  // "folder path not a directory"
extern const base::Error ErrPathMissing;       // "folder path missing"
extern const base::Error ErrMarkerMissing;     // "folder marker missing"

// The name of the default marker directory and of the ignore file in it.
inline constexpr std::string_view kDefaultMarker = ".tarnwick";
inline constexpr std::string_view kIgnoreListFile = ".tarnwick/ignoreList";
// The lines of the ignore file written when the marker directory is made.
const std::vector<std::string>& DefaultIgnoreLines();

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

  // The cached filesystem; without one (only in tests) a new one for Path,
  // and null when Path is empty.
  std::shared_ptr<fs::Filesystem> Filesystem() const;
  // The folder's versioner, null when the versioning type is empty. A type
  // that has no versioner, or a folder without a path, is an error (the
  // folder cannot start), never the end of the process.
  base::Result<std::shared_ptr<versioner::Versioner>> Versioner() const;
  // ErrPathMissing when the root does not exist (or there is no path),
  // ErrPathNotDirectory when it is neither a directory nor a symlink,
  // ErrMarkerMissing when the marker entry does not exist, else the error
  // of looking at them.
  base::Error CheckPath() const;
  // Makes the default marker directory (hidden) with the default ignore
  // file when CheckPath finds only the marker missing; any other CheckPath
  // result is returned as it is. A marker of another name is never made.
  base::Error CreateMarker() const;
  // Writes the default ignore file atomically unless an entry of that name
  // exists already (whatever it is).
  base::Error CreateIgnoreList() const;
  // Creates the root with its missing parents when it does not exist.
  base::Error CreateRoot() const;
  // MinDiskFree against the free space of the folder's volume.
  base::Error CheckFreeSpace() const;
  // For log lines: the ID, or `"Label" (ID)`; a secret folder shows its
  // hash where the ID would be, so the secret never reaches a log.
  std::string Description() const;
  std::vector<protocol::DeviceID> DeviceIDs() const;
  // The hash of the folder's secret (raw and as text); the parse error for
  // a plain folder.
  base::Result<foldersecret::HashBytes> FolderInfoHashByte() const;
  base::Result<std::string> FolderInfoHash() const;
  // True when the ID is a valid folder secret.
  bool SecrectFolder() const;

  friend bool operator==(const FolderConfiguration&, const FolderConfiguration&) = default;
};

// A folder of the given ID, label, filesystem and path shared with the own
// device only, from the new-folder template, prepared.
FolderConfiguration NewFolderConfiguration(const protocol::DeviceID& myID, std::string_view id,
                                           std::string_view label, fs::FilesystemType fsType,
                                           std::string_view path);

// Lists sorted in place by ID: device IDs as 32 unsigned bytes from the
// first, folder IDs bytewise.
using FolderDeviceConfigurationList = std::vector<FolderDeviceConfiguration>;
using FolderConfigurationList = std::vector<FolderConfiguration>;
void Sort(FolderDeviceConfigurationList& l);
void Sort(FolderConfigurationList& l);

}  // namespace tw::config

// modelIntf: the model as the REST API, the folder summary service and the
// usage report see it (31 operations). The model implements it; the REST
// service borrows it for its whole life. Operations that name a folder the
// model does not hold answer empty values unless an error is listed. Safe
// from any thread; none may be called while holding a model lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "db/structs.h"
#include "model/records.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "stats/device.h"
#include "stats/folder.h"
#include "versioner/versioner.h"

namespace tw::modelview {
class Connection;
}  // namespace tw::modelview

namespace tw::model {

class modelIntf {
 public:
  virtual ~modelIntf() = default;

  // Connected devices that can serve the block of that version, then those
  // holding it in a temporary file.
  virtual std::vector<model::Availability> Availability(const std::string& folder,
                                                        const protocol::FileInfo& file,
                                                        const protocol::BlockInfo& block) = 0;
  // Moves a file to the front of the folder's pull queue.
  virtual void BringToFront(const std::string& folder, const std::string& file) = 0;
  virtual FolderCompletion Completion(const protocol::DeviceID& device,
                                      const std::string& folder) = 0;
  // The device's current connection; null when not connected.
  virtual std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) = 0;
  // {"connections": {device ID: info}, "total": info}.
  virtual nlohmann::json ConnectionStats() = 0;
  virtual std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                              const std::string& file) = 0;
  virtual std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                              const std::string& file) = 0;
  // The local sequence; none for a folder without index.
  virtual std::optional<int64_t> CurrentSequence(const std::string& folder) = 0;
  // Postpones the folder's next periodic scan.
  virtual void DelayScan(const std::string& folder, base::Duration d) = 0;
  // Per configured device (ID text), its last-seen time.
  virtual std::map<std::string, stats::DeviceStatistics> DeviceStatistics() = 0;
  // Per configured folder, paused ones included.
  virtual std::map<std::string, stats::FolderStatistics> FolderStatistics() = 0;
  // Archived versions by folder-relative path; "no such folder".
  virtual base::Result<std::map<std::string, std::vector<versioner::FileVersion>>>
  GetFolderVersions(const std::string& folder) = 0;
  // "Folder %s does not exist" or the path error in err.
  virtual Ignores GetIgnores(const std::string& folder) = 0;
  // Nested object of the global index under prefix; null for a folder
  // without index. levels -1 means no limit.
  virtual nlohmann::json GlobalDirectoryTree(const std::string& folder, const std::string& prefix,
                                             int levels, bool dirsOnly) = 0;
  virtual db::Counts GlobalSize(const std::string& folder) = 0;
  virtual db::Counts LocalSize(const std::string& folder) = 0;
  // Page numbers count from 1.
  virtual NeedFiles NeedFolderFiles(const std::string& folder, int page, int perPage) = 0;
  virtual db::Counts NeedSize(const std::string& folder) = 0;
  // Makes the local versions win for every needed entry.
  virtual void Override(const std::string& folder) = 0;
  // "no such folder", "folder is paused" or "folder is not running".
  virtual base::Result<std::vector<FileError>> PullErrors(const std::string& folder) = 0;
  // The running and connection checks' errors as for PullErrors, then
  // "unknown device", "device is paused", "device is not connected",
  // "folder is not shared with device".
  virtual base::Result<std::vector<db::FileInfoTruncated>> RemoteNeedFolderFiles(
      const protocol::DeviceID& device, const std::string& folder, int page, int perPage) = 0;
  // The sum of the sharing devices' sequences; none for a folder without
  // index.
  virtual std::optional<int64_t> RemoteSequence(const std::string& folder) = 0;
  // Drops the folder's index data; the process restarts right after.
  virtual void ResetFolder(const std::string& folder) = 0;
  // Restores the versions (path to version time); the failures by path.
  virtual base::Result<std::map<std::string, std::string>> RestoreFolderVersions(
      const std::string& folder, const std::map<std::string, base::Time>& versions) = 0;
  virtual base::Error ScanFolder(const std::string& folder) = 0;
  virtual base::Error ScanFolderSubdirs(const std::string& folder,
                                        const std::vector<std::string>& subdirs) = 0;
  // Scans every folder at once; only the failed ones, by folder ID.
  virtual std::map<std::string, base::Error> ScanFolders() = 0;
  // Writes the ignore file and rescans the folder.
  virtual base::Error SetIgnores(const std::string& folder,
                                 const std::vector<std::string>& lines) = 0;
  virtual FolderStateReport State(const std::string& folder) = 0;
  // {"blockStats", "transportStats", "ignoreStats"} from version 3 on;
  // without preview the block counts start again from 0.
  virtual nlohmann::json UsageReportingStats(int version, bool preview) = 0;
  // The folder's watch error, or the running check's error.
  virtual base::Error WatchError(const std::string& folder) = 0;
};

}  // namespace tw::model

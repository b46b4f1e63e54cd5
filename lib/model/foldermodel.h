// FolderModel: what the folder runners use of the model. The model passes
// itself to every runner factory; runners and their stages call it from
// their own threads. Lookups of folder tables take the model's folder lock
// for reading only for the lookup, so a runner may call them at any time;
// none of these operations may be called while holding a model lock.
// Every answer is a copy or a shared handle the caller may keep.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/folderconfiguration.h"
#include "model/records.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"

namespace tw::config {
class Wrapper;
}  // namespace tw::config
namespace tw::db {
class BlockFinder;
class FileSet;
}  // namespace tw::db
namespace tw::events {
class Logger;
}  // namespace tw::events
namespace tw::ignore {
class Matcher;
}  // namespace tw::ignore
namespace tw::modelview {
class Connection;
}  // namespace tw::modelview

namespace tw::model {

class ProgressEmitter;

class FolderModel {
 public:
  virtual ~FolderModel() = default;

  // ---- Set once; valid as long as the model ----

  // The live configuration.
  virtual config::Wrapper& cfg() = 0;
  // The own device's short ID.
  virtual protocol::ShortID shortID() const = 0;
  // Local copies of blocks across all folders.
  virtual db::BlockFinder& finder() = 0;
  // The registry of running pulls.
  virtual ProgressEmitter& progressEmitter() = 0;
  // The clock and event bus the model and its runners use; real ones in the
  // program, fakes in tests.
  virtual base::Clock& clock() = 0;
  virtual events::Logger& eventBus() = 0;

  // ---- Folder tables, each read under the folder lock ----

  // The configuration of every folder the model holds, by folder ID.
  virtual std::map<std::string, config::FolderConfiguration> folderCfgs() = 0;
  // One folder's configuration, index and ignore matcher; none (null) when
  // the model does not hold the folder (any more).
  virtual std::optional<config::FolderConfiguration> folderCfg(const std::string& folder) = 0;
  virtual std::shared_ptr<db::FileSet> folderFiles(const std::string& folder) = 0;
  virtual std::shared_ptr<ignore::Matcher> folderIgnores(const std::string& folder) = 0;

  // ---- Scans, run on the runner's loop thread ----

  // Walks and hashes the sub-paths (all of the folder when empty) into the
  // local index. "no such folder", "folder is paused" or "folder is not
  // running" when the folder has no runner; a failed health check or a
  // failed ignore reload ends the scan with that error.
  virtual base::Error internalScanFolderSubdirs(const base::Context& ctx, const std::string& folder,
                                                const std::vector<std::string>& subdirs) = 0;
  // The receive-only scan: invalidates the local records of vanished and
  // newly ignored items below the sub-paths, without walking the disk.
  virtual base::Error internalScanFolderDeleted(const base::Context& ctx, const std::string& folder,
                                                const std::vector<std::string>& subdirs) = 0;

  // ---- Records and block sources ----

  // The local device's record of the name; none when there is none or the
  // model does not hold the folder.
  virtual std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                              const std::string& name) = 0;
  // The global (winning) record of the name.
  virtual std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                              const std::string& name) = 0;
  // Stores pulled records as the local device's and announces them
  // ("LocalIndexUpdated", then "RemoteChangeDetected" per valid record).
  virtual void updateLocalsFromPulling(const std::string& folder,
                                       std::vector<protocol::FileInfo> files) = 0;
  // Notes the record as the folder's last received file.
  virtual void receivedFile(const std::string& folder, const protocol::FileInfo& file) = 0;
  // The connected devices that can serve the block of that version.
  virtual std::vector<model::Availability> Availability(const std::string& folder,
                                                        const protocol::FileInfo& file,
                                                        const protocol::BlockInfo& block) = 0;
  // The device's current connection; null when it is not connected.
  virtual std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) = 0;
  // Requests one block from the device (naming a secret folder by its hash)
  // and waits for the answer, unless ctx is done first; "requestGlobal: no such device: <ID>" when
  // the device is not connected.
  virtual base::Result<std::vector<uint8_t>> requestGlobal(
      const base::Context& ctx, const protocol::DeviceID& device, const std::string& folder,
      const std::string& name, int64_t offset, int32_t size, std::span<const uint8_t> hash,
      uint32_t weakHash, bool fromTemporary) = 0;
};

}  // namespace tw::model

/*
 * Builds and tears down the model and supplies the small lookups and checks its other operations
 * lean on. NewModel constructs it, subscribes it to the configuration and installs it in the
 * tracker; the destructor then ends the background work in a set order, while the tables that work
 * reads still exist. Helpers with the Locked suffix rely on locks the caller already holds, while
 * the statistics and folder-table getters take fmut_ themselves and return copies or shared
 * pointers that stay usable after it is released. Calls to the tracker are queued and run later.
 */
#include "model/model.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "model/deadlock.h"
#include "model/debug.h"
#include "model/devicedownloadstate.h"
#include "model/orderedtasks.h"
#include "model/progressemitter.h"
#include "model/scan.h"
#include "model/taskgroup.h"

namespace tw::model {

bool holdsModelLock() { return detail::modelLocksHeld > 0; }

// ---- Construction ----

Model::Model(config::Wrapper& cfg, const protocol::DeviceID& id, std::string clientName,
             std::string clientVersion, db::Instance& db, std::vector<std::string> protectedFiles,
             modelview::TrackerService& tracker, ModelOptions opts)
    : supervisor_(std::make_unique<base::Supervisor>(
          base::SupervisorSpec{.name = "model",
                               .clock = opts.clock,
                               .log = [](std::string_view line) { l().Debugln(line); }})),
      cfg_(cfg),
      db_(db),
      finder_(db),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      bus_(opts.bus ? *opts.bus : events::Default()),
      progressEmitter_(NewProgressEmitter(cfg, clock_, bus_)),
      id_(id),
      shortID_(id.Short()),
      cacheIgnoredFiles_(cfg.Options().CacheIgnoredFiles),
      protectedFiles_(std::move(protectedFiles)),
      clientName_(std::move(clientName)),
      clientVersion_(std::move(clientVersion)),
      tracker_(tracker),
      factories_(opts.factories ? std::move(*opts.factories) : DefaultFolderFactories()),
      lockSettings_(opts.lockSettings ? *opts.lockSettings : sync::FactorySettings()),
      processors_(opts.processors > 0 ? opts.processors : usableProcessors()),
      trackerCalls_(std::make_unique<orderedTasks>()),
      senders_(std::make_unique<taskGroup>()),
      exchanges_(std::make_unique<taskGroup>()),
      fmut_(lockSettings_),
      pmut_(lockSettings_),
      smut_(lockSettings_) {
  // Zero still starts the thread; only a negative interval leaves emitterThread_ empty. The lambda
  // holds its own shared pointer, so the emitter lives at least as long as the thread serving it.
  if (cfg.Options().ProgressUpdateIntervalS >= 0) {
    emitterThread_ = std::thread([pe = progressEmitter_] { (void)pe->Serve(base::Context()); });
  }
}

Model::~Model() {
  // Before the locks it watches and the tables the tasks read go.
  detector_.reset();
  supervisor_->Stop();
  {
    // The inner scope releases smut_ before the resets below wait for tasks, since a task that
    // needs this lock could otherwise never finish.
    writeLock s(smut_);
    for (auto& [conn, signals] : sendChans_) {
      for (auto& stop : signals.stops) stop.Raise();
    }
  }
  // trackerCalls_ goes last of the three: trackerCall dereferences it, so tasks that may still
  // queue a call have to end first.
  exchanges_.reset();
  senders_.reset();
  trackerCalls_.reset();
  // Stop also keeps a Serve that has not begun yet from running.
  progressEmitter_->Stop();
  // Joining a thread that was never started throws, and destroying one still joinable terminates
  // the process.
  if (emitterThread_.joinable()) emitterThread_.join();
}

std::shared_ptr<Model> NewModel(config::Wrapper& cfg, const protocol::DeviceID& id,
                                std::string clientName, std::string clientVersion, db::Instance& db,
                                std::vector<std::string> protectedFiles,
                                modelview::TrackerService& tracker, ModelOptions opts) {
  auto m = std::make_shared<Model>(cfg, id, std::move(clientName), std::move(clientVersion), db,
                                   std::move(protectedFiles), tracker, std::move(opts));
  cfg.Subscribe(m);
  // The tracker gets a plain pointer, which does not keep the model alive; the wrapper is handed
  // the shared one.
  tracker.SetModel(m.get());
  return m;
}

base::Error Model::Serve(const base::Context& ctx) { return supervisor_->Serve(ctx); }

void Model::Stop() { supervisor_->Stop(); }

std::string Model::String() const { return fmt::format("model@{}", fmt::ptr(this)); }

base::Error Model::VerifyConfiguration(const config::Configuration&, const config::Configuration&) {
  return {};
}

void Model::StartDeadlockDetector(base::Duration timeout) {
  l().Infof("Starting deadlock detector with {} timeout", timeout);
  detector_ = std::make_unique<deadlockDetector>(timeout, clock_);
  // smut_ is not registered, so a thread stuck on it is noticed only if one of these two locks is
  // blocked as well.
  detector_->Watch("fmut", fmut_.raw());
  detector_->Watch("pmut", pmut_.raw());
}

// ---- Checks ----

base::Error Model::checkFolderRunningLocked(const std::string& folder) {
  // The runner table decides; the configuration only picks the error. A folder whose runner still
  // exists passes even if the live configuration already marks it paused or no longer lists it.
  if (folderRunners_.contains(folder)) return {};
  auto [fc, ok] = cfg_.Folder(folder);
  if (!ok) return errFolderMissing;
  if (fc.Paused) return ErrFolderPaused;
  return errFolderNotRunning;
}

base::Error Model::checkDeviceFolderConnectedLocked(const protocol::DeviceID& device,
                                                    const std::string& folder) {
  if (auto err = checkFolderRunningLocked(folder)) return err;
  // Being in conn_ is not enough, because devices without a configuration can be connected too;
  // such a device gets errDeviceUnknown here.
  auto [dc, ok] = cfg_.Device(device);
  if (!ok) return errDeviceUnknown;
  if (dc.Paused) return errDevicePaused;
  if (!conn_.contains(device)) return errDeviceNotConnected;
  // Uses find because operator[] would insert a missing folder, which a caller holding fmut_ only
  // for reading must not do.
  auto it = folderDevices_.find(folder);
  if (it == folderDevices_.end() || !it->second.contains(device)) {
    return errFolderNotSharedWithDevice;
  }
  return {};
}

// ---- Statistics ----

std::shared_ptr<stats::DeviceStatisticsReference> Model::deviceStatRef(
    const protocol::DeviceID& device) {
  // Needs the write lock even for a lookup, since operator[] inserts an empty slot on first use.
  // Two threads asking at once therefore end up sharing one object.
  writeLock g(fmut_);
  auto& ref = deviceStatRefs_[device];
  if (!ref) ref = std::make_shared<stats::DeviceStatisticsReference>(db_, device, clock_);
  return ref;
}

std::shared_ptr<stats::DeviceStatisticsReference> Model::DeviceStatRef(
    const protocol::DeviceID& device) {
  return deviceStatRef(device);
}

std::shared_ptr<stats::FolderStatisticsReference> Model::folderStatRef(const std::string& folder) {
  writeLock g(fmut_);
  auto& ref = folderStatRefs_[folder];
  if (!ref) ref = std::make_shared<stats::FolderStatisticsReference>(db_, folder, clock_);
  return ref;
}

// fmut_ is already released when WasSeen runs, but it is taken on the way, so the caller must not
// hold it.
void Model::deviceWasSeen(const protocol::DeviceID& device) { deviceStatRef(device)->WasSeen(); }

void Model::receivedFile(const std::string& folder, const protocol::FileInfo& file) {
  folderStatRef(folder)->ReceivedFile(file.Name, file.IsDeleted());
}

std::map<std::string, stats::DeviceStatistics> Model::DeviceStatistics() {
  std::map<std::string, stats::DeviceStatistics> out;
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto devices = cfg_.Devices();
  for (const auto& [device, dc] : *devices) {
    // Takes fmut_ anew for each device, so the result is not one snapshot. A configured device
    // without a reference gets one made here; a device that has left the configuration is omitted.
    out[device.String()] = deviceStatRef(device)->GetStatistics();
  }
  return out;
}

std::map<std::string, stats::FolderStatistics> Model::FolderStatistics() {
  std::map<std::string, stats::FolderStatistics> out;
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto folders = cfg_.Folders();
  for (const auto& [folder, fc] : *folders) {
    out[folder] = folderStatRef(folder)->GetStatistics();
  }
  return out;
}

// ---- Folder tables for the runners ----

ProgressEmitter& Model::progressEmitter() { return *progressEmitter_; }

std::map<std::string, config::FolderConfiguration> Model::folderCfgs() {
  readLock g(fmut_);
  return folderCfgs_;
}

std::optional<config::FolderConfiguration> Model::folderCfg(const std::string& folder) {
  readLock g(fmut_);
  auto it = folderCfgs_.find(folder);
  if (it == folderCfgs_.end()) return std::nullopt;
  return it->second;
}

// Null when the folder has no entry. Otherwise the caller shares ownership, so the set survives
// the folder's removal during use.
std::shared_ptr<db::FileSet> Model::folderFiles(const std::string& folder) {
  readLock g(fmut_);
  auto it = folderFiles_.find(folder);
  return it == folderFiles_.end() ? nullptr : it->second;
}

std::shared_ptr<ignore::Matcher> Model::folderIgnores(const std::string& folder) {
  readLock g(fmut_);
  auto it = folderIgnores_.find(folder);
  return it == folderIgnores_.end() ? nullptr : it->second;
}

// ---- Connections, as far as folder changes close them ----

base::Error Model::closeRawConn(modelview::Connection& conn) { return conn.Close(); }

// The entry stays in conn_, so checkDeviceFolderConnectedLocked still finds the device until the
// entry is erased elsewhere.
void Model::closeLocked(const protocol::DeviceID& device) {
  if (auto it = conn_.find(device); it != conn_.end()) (void)closeRawConn(*it->second);
}

// Returns without waiting for the call, which runs later on another task; whatever the callable
// captures must still be valid then.
void Model::trackerCall(std::function<void(modelview::TrackerService&)> call) {
  trackerCalls_->Add([this, call = std::move(call)] { call(tracker_); });
}

}  // namespace tw::model

// Model: the synchronisation core, one per process. It holds every running
// folder (configuration, index, device set, ignore matcher, runner and
// statistics), every connected device and the tables that name secret
// folders on the wire; it is itself the supervisor "model" of the folder
// runners and versioners. Start-up makes it after the configuration, the
// index database and the tracker (which it borrows; they outlive it), adds
// and starts the configured folders and only then adds the model to the
// root supervisor.
//
// Three locks, always taken in this order: fmut (folder tables) before pmut
// (peer tables) and before smut (secret tables); pmut and smut are never
// held together. The tracker is never called under any of them. Every
// public operation takes what it needs itself: call none of them while
// holding a model lock. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "db/blockmap.h"
#include "db/set.h"
#include "events/events.h"
#include "foldersecret/secret.h"
#include "ignore/ignore.h"
#include "model/devicedownloadstate.h"
#include "model/errors.h"
#include "model/foldermodel.h"
#include "model/modellock.h"
#include "model/restview.h"
#include "model/service.h"
#include "model/stopsignal.h"
#include "model/tempindexconnection.h"
#include "modelview/connmodel.h"
#include "modelview/tracker.h"
#include "stats/device.h"
#include "stats/folder.h"

namespace tw::model {

class deadlockDetector;
class deviceDownloadState;
class folderDeviceSet;
class orderedTasks;
struct scanTarget;
class scanBatch;
class taskGroup;

// True while the calling thread holds one of a model's locks.
bool holdsModelLock();

// Connections of devices without a configuration kept at once; more are
// refused at the hello. Such a device comes only to meet at a secret folder,
// and anyone can make a new device ID for every connection.
inline constexpr size_t kMaxUnknownDeviceConns = 16;
// How long such a connection has to name a secret folder held here in its
// cluster configuration; then it is closed.
inline constexpr base::Duration kUnknownDeviceDeadline = base::Seconds(30);

// Seams for tests; the program passes none.
struct ModelOptions {
  // Runner factories by folder type; DefaultFolderFactories() when unset.
  std::optional<folderFactories> factories;
  base::Clock* clock = nullptr;   // RealClock() when null
  events::Logger* bus = nullptr;  // events::Default() when null
  // The locks' variant; the factory's settings from the environment when
  // unset.
  std::optional<sync::Settings> lockSettings;
  // Processors the scans' hashers share; those the process may run on when
  // 0.
  int processors = 0;
};

class Model final : public base::Service,
                    public config::Committer,
                    public FolderModel,
                    public modelIntf,
                    public modelview::Model,
                    public modelview::TrackerModel {
 public:
  // Use NewModel.
  Model(config::Wrapper& cfg, const protocol::DeviceID& id, std::string clientName,
        std::string clientVersion, db::Instance& db, std::vector<std::string> protectedFiles,
        modelview::TrackerService& tracker, ModelOptions opts);
  // Stops the runners and versioners, the progress emitter, the deadlock
  // detector and the index senders; waits for the cluster configurations
  // commits handed out and for the queued tracker calls. Serve must
  // have returned and every connection handed to AddConnection must have
  // reported Closed. The wrapper must no longer reach the model
  // (unsubscribe it, or destroy the wrapper first).
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // ---- Service: the supervisor "model" ----

  base::Error Serve(const base::Context& ctx) override;
  void Stop() override;
  // "model@0x..." with the model's address.
  std::string String() const override;

  // ---- Committer ----

  // Accepts every configuration.
  base::Error VerifyConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) override;
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;

  // Logs "Starting deadlock detector with <timeout> timeout" and ends the
  // process when fmut or pmut cannot be taken for writing for that long.
  // Call once, before the model serves.
  void StartDeadlockDetector(base::Duration timeout);

  // ---- Folder lifecycle ----

  // Adds the folder (not started). An empty ID ends the process ("cannot
  // add empty folder id"); a folder without a path is not added (one
  // warning).
  void AddFolder(const config::FolderConfiguration& cfg);
  // Starts an added folder's versioner and runner and logs "Ready to
  // synchronize <description> (<type>)". Starting a running folder, or one
  // that is not configured, ends the process; a folder that was not added
  // for want of a path is passed over.
  void StartFolder(const std::string& folder);
  // Takes the folder out of the model: its runner stops, its pull
  // temporary files go (".tarnwick" itself only when nothing else is left
  // in it: archived versions and ignore patterns stay), its index data is
  // dropped (its statistics stay), and it is withdrawn from the tracker.
  void RemoveFolder(const config::FolderConfiguration& cfg);
  // Tears the folder down and, unless the new configuration is paused (or
  // has no path), adds and starts it again.
  void RestartFolder(const config::FolderConfiguration& cfg);
  // Replaces a running folder's configuration and device list in place;
  // its runner keeps the configuration it was started with.
  void updateFolder(const config::FolderConfiguration& cfg);

  // ---- Statistics ----

  // The device's statistics reference, made on first use and kept.
  std::shared_ptr<stats::DeviceStatisticsReference> DeviceStatRef(const protocol::DeviceID& device);

  // ---- FolderModel ----

  config::Wrapper& cfg() override { return cfg_; }
  protocol::ShortID shortID() const override { return shortID_; }
  db::BlockFinder& finder() override { return finder_; }
  ProgressEmitter& progressEmitter() override;
  base::Clock& clock() override { return clock_; }
  events::Logger& eventBus() override { return bus_; }
  std::map<std::string, config::FolderConfiguration> folderCfgs() override;
  std::optional<config::FolderConfiguration> folderCfg(const std::string& folder) override;
  std::shared_ptr<db::FileSet> folderFiles(const std::string& folder) override;
  std::shared_ptr<ignore::Matcher> folderIgnores(const std::string& folder) override;
  base::Error internalScanFolderSubdirs(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& subdirs) override;
  base::Error internalScanFolderDeleted(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& subdirs) override;
  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                      const std::string& name) override;
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                      const std::string& name) override;
  void updateLocalsFromPulling(const std::string& folder,
                               std::vector<protocol::FileInfo> files) override;
  void receivedFile(const std::string& folder, const protocol::FileInfo& file) override;
  std::vector<model::Availability> Availability(const std::string& folder,
                                                const protocol::FileInfo& file,
                                                const protocol::BlockInfo& block) override;
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) override;
  base::Result<std::vector<uint8_t>> requestGlobal(const base::Context& ctx,
                                                   const protocol::DeviceID& device,
                                                   const std::string& folder,
                                                   const std::string& name, int64_t offset,
                                                   int32_t size, std::span<const uint8_t> hash,
                                                   uint32_t weakHash, bool fromTemporary) override;

  // ---- modelIntf (those not listed above) ----

  void BringToFront(const std::string& folder, const std::string& file) override;
  FolderCompletion Completion(const protocol::DeviceID& device, const std::string& folder) override;
  nlohmann::json ConnectionStats() override;
  std::optional<int64_t> CurrentSequence(const std::string& folder) override;
  void DelayScan(const std::string& folder, base::Duration d) override;
  std::map<std::string, stats::DeviceStatistics> DeviceStatistics() override;
  std::map<std::string, stats::FolderStatistics> FolderStatistics() override;
  base::Result<std::map<std::string, std::vector<versioner::FileVersion>>> GetFolderVersions(
      const std::string& folder) override;
  Ignores GetIgnores(const std::string& folder) override;
  nlohmann::json GlobalDirectoryTree(const std::string& folder, const std::string& prefix,
                                     int levels, bool dirsOnly) override;
  db::Counts GlobalSize(const std::string& folder) override;
  db::Counts LocalSize(const std::string& folder) override;
  NeedFiles NeedFolderFiles(const std::string& folder, int page, int perPage) override;
  db::Counts NeedSize(const std::string& folder) override;
  void Override(const std::string& folder) override;
  base::Result<std::vector<FileError>> PullErrors(const std::string& folder) override;
  base::Result<std::vector<db::FileInfoTruncated>> RemoteNeedFolderFiles(
      const protocol::DeviceID& device, const std::string& folder, int page, int perPage) override;
  std::optional<int64_t> RemoteSequence(const std::string& folder) override;
  // Logs "Cleaning data for folder <"name">" and drops the folder's index
  // data; takes no model lock and leaves the runner alone.
  void ResetFolder(const std::string& folder) override;
  base::Result<std::map<std::string, std::string>> RestoreFolderVersions(
      const std::string& folder, const std::map<std::string, base::Time>& versions) override;
  base::Error ScanFolder(const std::string& folder) override;
  base::Error ScanFolderSubdirs(const std::string& folder,
                                const std::vector<std::string>& subdirs) override;
  std::map<std::string, base::Error> ScanFolders() override;
  base::Error SetIgnores(const std::string& folder, const std::vector<std::string>& lines) override;
  FolderStateReport State(const std::string& folder) override;
  nlohmann::json UsageReportingStats(int version, bool preview) override;
  base::Error WatchError(const std::string& folder) override;

  // ---- modelview::Model: the connection service's view ----

  void AddConnection(std::shared_ptr<modelview::Connection> conn,
                     const protocol::HelloResult& hello) override;
  void AddSharedFolderDevice(const std::string& folder, const protocol::DeviceID& device) override;
  void CloseDevice(const protocol::DeviceID& device) override;
  protocol::Hello GetHello(const protocol::DeviceID& device) override;
  base::Error OnHello(const protocol::DeviceID& device, const std::string& remoteAddr,
                      const protocol::HelloResult& hello) override;
  // The connection must be the object handed to AddConnection: a device
  // connection reports itself, standing between its protocol connection
  // and the model. The model drops its references here, on the
  // connection's own task, so the connection's owner must hold one until
  // it has seen the report.
  void Closed(protocol::Connection& conn, const base::Error& err) override;
  void ClusterConfig(const protocol::DeviceID& device, protocol::ClusterConfig config) override;
  void DownloadProgress(const protocol::DeviceID& device, const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override;
  void Index(const protocol::DeviceID& device, const std::string& folder,
             std::vector<protocol::FileInfo> files) override;
  void IndexUpdate(const protocol::DeviceID& device, const std::string& folder,
                   std::vector<protocol::FileInfo> files) override;
  base::Error Request(const protocol::DeviceID& device, const std::string& folder,
                      const std::string& name, int64_t offset, std::span<const uint8_t> hash,
                      uint32_t weakHash, bool fromTemporary, std::span<uint8_t> buf) override;

 private:
  friend struct ModelTestPeer;

  // ---- Checks (model.cpp) ----

  // None when the folder has a runner, else errFolderMissing,
  // ErrFolderPaused or errFolderNotRunning by the live configuration.
  // Caller holds fmut (reading suffices).
  base::Error checkFolderRunningLocked(const std::string& folder);
  // The running check, then errDeviceUnknown, errDevicePaused,
  // errDeviceNotConnected, errFolderNotSharedWithDevice. Caller holds fmut
  // and pmut (reading suffices).
  base::Error checkDeviceFolderConnectedLocked(const protocol::DeviceID& device,
                                               const std::string& folder);

  // ---- Folder lifecycle (folder.cpp) ----

  // Caller holds fmut for writing.
  void addFolderLocked(const config::FolderConfiguration& cfg);
  // Caller holds fmut and pmut for writing. The folder's type, or none when
  // its versioner cannot be made (the folder then stays added, not
  // started: without its versioner it would replace files unversioned).
  std::optional<config::FolderType> startFolderLocked(const std::string& folder);
  void tearDownFolderLocked(const std::string& folder);
  void updateFolderLocked(const config::FolderConfiguration& cfg);
  // Caller holds fmut.
  void warnAboutOverwritingProtectedFiles(const std::string& folder);
  // A new ignore matcher of the folder, loaded from its ignore file.
  std::shared_ptr<ignore::Matcher> loadIgnores(const config::FolderConfiguration& cfg);
  // The one warning for a folder that cannot run for want of a path.
  void warnNoPath(const config::FolderConfiguration& cfg);

  // ---- Connections (connections.cpp; closeLocked and closeRawConn in model.cpp) ----

  // Closes the device's current connection, when there is one, without
  // waiting. Takes pmut for writing.
  void close(const protocol::DeviceID& device);
  // Whether one more connection of a device fits: errTooManyConnections
  // beyond the option connectionLimit, errTooManyUnknownDevices beyond
  // kMaxUnknownDeviceConns for a device without a configuration. One that
  // replaces the device's current connection takes no new place. Caller
  // holds pmut.
  base::Error admitLocked(bool configured, bool replacing);
  // The connection of a device registered without a configuration stays
  // once the message names a secret folder held here. Takes smut, then
  // pmut; call it with no model lock held.
  void admitUnknownDevice(const protocol::DeviceID& device, const modelview::Connection& conn,
                          const protocol::ClusterConfig& message);
  // Whether a request of the device for an unshared folder is the first of
  // its connection, which is logged at info level (the rest at debug level:
  // a peer could fill the log). Takes pmut for writing.
  bool firstUnsharedRequest(const protocol::DeviceID& device);
  // Shares the folder with the device in memory. Caller holds fmut for
  // writing.
  void AddSharedFolderDeviceLocked(const std::string& folder, const protocol::DeviceID& device);

  // ---- Cluster configurations (clusterconfig.cpp) ----

  // Our cluster configuration for the device: every folder whose device
  // list names it. Takes fmut for reading.
  protocol::ClusterConfig generateClusterConfig(const protocol::DeviceID& device);
  // Sends our cluster configuration on the connection, then lets the index
  // senders of the folders it lists (not paused) send: a peer takes our
  // index of a folder only after our cluster configuration told it our
  // index ID there. Takes fmut (for reading), then smut; call it with no
  // model lock held.
  void sendClusterConfig(modelview::Connection& conn);

  // ---- Configuration commits (commit.cpp) ----

  // Sends the device a fresh cluster configuration when it is connected.
  // Takes pmut and then fmut (for reading), one after the other; call it
  // with no model lock held.
  void exchangeClusterConfig(const protocol::DeviceID& device);

  // ---- Introducers and auto-accept (introducer.cpp) ----

  // Shares the peer's folder with the peer, making the folder under the
  // default folder path when it is new, and waits for the commit; true when
  // the configuration changed. Call with no model lock held.
  bool handleAutoAccepts(const config::DeviceConfiguration& peer, const protocol::Folder& folder);
  // Adds the devices the introducer lists to the folders both share (and
  // to the configuration when new); answers what the introducer listed, by
  // local folder ID, and whether the configuration changed. Stores without
  // waiting for the commits; the caller holds fmut for writing.
  std::pair<folderDeviceSet, bool> handleIntroductions(
      const config::DeviceConfiguration& introducer, const protocol::ClusterConfig& message);
  // Removes the sharings and devices the introducer added and no longer
  // lists; true when the configuration changed. Stores without waiting;
  // the caller holds fmut for writing.
  bool handleDeintroductions(const config::DeviceConfiguration& introducer,
                             const protocol::ClusterConfig& message, const folderDeviceSet& listed);
  // Adds the device to the configuration on the introducer's word, without
  // waiting for the commit.
  void introduceDevice(const protocol::Device& device,
                       const config::DeviceConfiguration& introducer);

  // ---- Index reception (indexreception.cpp) ----

  // A received Index (update false) or IndexUpdate (update true).
  void handleIndex(const protocol::DeviceID& device, const std::string& folder,
                   std::vector<protocol::FileInfo> files, bool update);
  // Whether the folder is shared with the device. A secret folder held
  // here counts as shared with every device that names it, and that
  // sharing is recorded (in memory). folderSharedWith takes fmut for
  // writing; folderSharedWithLocked expects its caller to hold it so.
  bool folderSharedWith(const std::string& folder, const protocol::DeviceID& device);
  bool folderSharedWithLocked(const std::string& folder, const protocol::DeviceID& device);

  // ---- Connections, as far as the folder lifecycle closes them ----

  // Closes the device's current connection, when there is one. Caller
  // holds pmut for writing.
  void closeLocked(const protocol::DeviceID& device);
  static base::Error closeRawConn(modelview::Connection& conn);

  // ---- Statistics (model.cpp) ----

  // Take fmut for writing themselves.
  std::shared_ptr<stats::DeviceStatisticsReference> deviceStatRef(const protocol::DeviceID& device);
  std::shared_ptr<stats::FolderStatisticsReference> folderStatRef(const std::string& folder);
  void deviceWasSeen(const protocol::DeviceID& device);

  // ---- Secret folders on the wire (secretfolders.cpp) ----

  // How a folder is named on the wire and in every log line: a secret
  // folder by its hash, any other by its ID.
  std::string folderLogName(std::string_view folder) const;
  std::string translateFolderIDSend(const std::string& folder);
  // The local folder ID of a received name (a hash or a secret text of a
  // folder held here), else the name unchanged.
  std::string translateFolderIDReceive(const std::string& name);
  // The tracker bookkeeping of a peer's cluster configuration. Takes and
  // releases fmut and pmut itself; the caller holds no model lock.
  void updateFolderDeviceLocked(const protocol::DeviceID& device,
                                const protocol::ClusterConfig& message);

  // ---- File signatures (signatures.cpp) ----

  // Signs the records in place when the folder's secret can sign.
  void updateLocalsSignature(const std::string& folder, std::vector<protocol::FileInfo>& files);
  // The records whose signature verifies (all of them for a folder that
  // checks none), in the order of the swap-from-the-end removal.
  std::vector<protocol::FileInfo> checkFilesSignagure(const protocol::DeviceID& device,
                                                      const std::string& folder,
                                                      std::vector<protocol::FileInfo> files);

  // ---- Local scans (scan.cpp, scandeleted.cpp) ----

  // Hasher threads for the folder's scans. Takes fmut for writing.
  int numHashers(const std::string& folder);
  // The running check, then the folder's tables a scan uses. Takes fmut
  // for reading.
  base::Result<scanTarget> scanTargetOf(const std::string& folder);
  // Health check, ignore reload, sub-path cleaning and the scanning state.
  base::Error startScan(const scanTarget& t, std::vector<std::string>& subs);
  // The walk and the index pass; changes counts the records stored.
  base::Error scanSubdirs(const base::Context& ctx, const scanTarget& t,
                          std::vector<std::string> subs, int64_t& changes);
  // The pass over the index after the walk: records whose item vanished or
  // became ignored, added to batch; looks items up on up to threads threads.
  base::Error indexPass(const scanTarget& t, const std::vector<std::string>& subs, scanBatch& batch,
                        int threads);
  // The receive-only pass over the index.
  base::Error scanDeleted(const scanTarget& t, std::vector<std::string> subs, int64_t& changes);
  // What every way out of a scan does once the ignore hash was noted: a pull
  // when records changed, a watch restart when the patterns did.
  void finishScan(const scanTarget& t, const std::string& oldHash, int64_t changes);
  // Signs, stores and announces scanned records as local changes.
  void updateLocalsFromScanning(const std::string& folder, std::vector<protocol::FileInfo> files);
  // The two halves of updateLocalsFromScanning, so that a scan can announce
  // one batch while it stores the next: signs and stores the records, giving
  // the local sequence after the update (nothing when the folder has no
  // FileSet any more); then posts "LocalIndexUpdated" with that sequence and
  // the change events.
  std::optional<int64_t> storeScanned(const std::string& folder,
                                      std::vector<protocol::FileInfo>& files);
  void announceScanned(const std::string& folder, const std::vector<protocol::FileInfo>& files,
                       std::optional<int64_t> sequence);
  // Stores the records for the local device and posts "LocalIndexUpdated".
  void updateLocals(const std::string& folder, const std::vector<protocol::FileInfo>& files);
  // updateLocals in its two halves: the store, giving the local sequence
  // after it (nothing when the folder has no FileSet), and the event.
  std::optional<int64_t> storeLocals(const std::string& folder,
                                     const std::vector<protocol::FileInfo>& files);
  void postLocalIndexUpdated(const std::string& folder,
                             const std::vector<protocol::FileInfo>& files, int64_t sequence);
  // One change event of the type per valid record.
  void diskChangeDetected(const config::FolderConfiguration& cfg,
                          const std::vector<protocol::FileInfo>& files, events::EventType type);
  // The folder's configuration for change events (its ID alone when it is
  // gone). Takes fmut for reading.
  config::FolderConfiguration changeCfg(const std::string& folder);

  // ---- Block requests (requests.cpp) ----

  // The data at that block index no longer matches: when the local record
  // promised the expected hash there, invalidates the record and rescans
  // the file (waiting for the rescan).
  void recheckFile(const protocol::DeviceID& device, const std::string& folder,
                   const std::string& name, size_t blockIndex, std::span<const uint8_t> hash);

  // Hands a tracker call to the ordered task that makes them, outside the
  // model's locks.
  void trackerCall(std::function<void(modelview::TrackerService&)> call);

  // Set at construction.
  const std::unique_ptr<base::Supervisor> supervisor_;
  config::Wrapper& cfg_;
  db::Instance& db_;
  db::BlockFinder finder_;
  base::Clock& clock_;
  events::Logger& bus_;
  // Subscribed to the configuration ahead of the model; served on a thread
  // of its own, outside every supervisor, unless progress updates are off.
  const std::shared_ptr<ProgressEmitter> progressEmitter_;
  std::thread emitterThread_;
  const protocol::DeviceID id_;
  const protocol::ShortID shortID_;
  const bool cacheIgnoredFiles_;
  const std::vector<std::string> protectedFiles_;
  const std::string clientName_;
  const std::string clientVersion_;
  modelview::TrackerService& tracker_;
  const folderFactories factories_;
  const sync::Settings lockSettings_;
  const int processors_;
  std::unique_ptr<orderedTasks> trackerCalls_;  // reset first on destruction
  std::unique_ptr<deadlockDetector> detector_;  // set by StartDeadlockDetector
  // The index senders' threads; joined on destruction, after every sender
  // was told to stop.
  std::unique_ptr<taskGroup> senders_;
  // The cluster configurations a commit hands out, one task each; joined
  // on destruction.
  std::unique_ptr<taskGroup> exchanges_;

  // Guarded by fmut_.
  std::map<std::string, config::FolderConfiguration> folderCfgs_;
  std::map<std::string, std::shared_ptr<db::FileSet>> folderFiles_;
  std::map<std::string, std::set<protocol::DeviceID>> folderDevices_;
  std::map<protocol::DeviceID, std::vector<std::string>> deviceFolders_;
  std::map<protocol::DeviceID, std::shared_ptr<stats::DeviceStatisticsReference>> deviceStatRefs_;
  std::map<std::string, std::shared_ptr<ignore::Matcher>> folderIgnores_;
  std::map<std::string, std::shared_ptr<service>> folderRunners_;
  // The versioner's token first (when it is a service), then the runner's.
  std::map<std::string, std::vector<base::Supervisor::Token>> folderRunnerTokens_;
  std::map<std::string, std::shared_ptr<stats::FolderStatisticsReference>> folderStatRefs_;
  modelLock fmut_;

  // Guarded by pmut_.
  std::map<protocol::DeviceID, std::shared_ptr<modelview::Connection>> conn_;
  std::map<protocol::DeviceID, protocol::HelloResult> helloMessages_;
  // The close signal of the device's current connection: listed from its
  // registration until its end has been announced, then raised.
  std::map<protocol::DeviceID, stopSignal> closed_;
  std::map<protocol::DeviceID, std::shared_ptr<deviceDownloadState>> deviceDownloads_;
  // Local IDs of the folders the device reported paused.
  std::map<protocol::DeviceID, std::vector<std::string>> remotePausedFolders_;
  // The current connection as the progress emitter knows it, for the
  // unsubscription by identity.
  std::map<protocol::DeviceID, std::shared_ptr<TempIndexConnection>> tempIndexConns_;
  // The registered connections of devices that had no configuration then,
  // each with the timer that closes it unless its cluster configuration
  // names a secret folder held here first (the timer is then stopped).
  struct unknownDeadline {
    std::mutex mu;  // held while the timer's callback closes the connection
    // The connection until its end is handled, then null; guarded by mu.
    modelview::Connection* conn = nullptr;
  };
  struct unknownConn {
    // Shared with the timer's callback, which holds neither the model nor
    // the connection.
    std::shared_ptr<unknownDeadline> deadline;
    base::Timer timer;
  };
  std::map<protocol::DeviceID, unknownConn> unknownConns_;
  // Devices whose current connection had a request for an unshared folder.
  std::set<protocol::DeviceID> unsharedRequestLogged_;
  modelLock pmut_;

  // Guarded by smut_. Filled when a secret folder is added and never
  // emptied: a removed folder's hash still maps to its old ID.
  std::map<std::string, std::string> hashsFolder_;
  std::map<std::string, foldersecret::SecretKey> folderSecrets_;
  // Per connection (by identity, so an old and a new connection of one
  // device stay apart): the stop signals of its index senders, and per
  // folder (by wire name) the signal that a cluster configuration of ours
  // listing it unpaused went out on the connection; made by whichever
  // side needs it first.
  struct senderSignals {
    std::vector<stopSignal> stops;
    std::map<std::string, stopSignal> listed;
  };
  std::map<const modelview::Connection*, senderSignals> sendChans_;
  modelLock smut_;
};

// Appends the folder unless the list already names it (exact text).
void appendFolderIfMissing(std::vector<std::string>& list, const std::string& folder);

// The program's model: makes it, subscribes it to the configuration and
// installs it in the tracker. The protected files are absolute paths that
// synchronisation must not overwrite.
std::shared_ptr<Model> NewModel(config::Wrapper& cfg, const protocol::DeviceID& id,
                                std::string clientName, std::string clientVersion, db::Instance& db,
                                std::vector<std::string> protectedFiles,
                                modelview::TrackerService& tracker, ModelOptions opts = {});

}  // namespace tw::model

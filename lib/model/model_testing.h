// Tests only: a model over a real index database, a real configuration
// wrapper, fake runners and a fake tracker (which fails the test when the
// model calls it under one of its locks), with the process log captured,
// and a peer that reaches the model's internal operations and tables.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/wrapper.h"
#include "db/leveldb_dbinstance.h"
#include "events/events.h"
#include "foldersecret/secret.h"
#include "fs/testing.h"
#include "logger/logger.h"
#include "model/devicedownloadstate.h"
#include "model/fake_runner.h"
#include "model/model.h"
#include "model/taskgroup.h"
#include "modelview/fake_connection.h"
#include "modelview/fake_tracker.h"

namespace tw::model {

// Reaches what the model keeps to itself; each call takes the locks the
// operation expects its caller to hold.
struct ModelTestPeer {
  static base::Error checkFolderRunning(Model& m, const std::string& folder) {
    readLock f(m.fmut_);
    return m.checkFolderRunningLocked(folder);
  }
  static base::Error checkDeviceFolderConnected(Model& m, const protocol::DeviceID& device,
                                                const std::string& folder) {
    readLock f(m.fmut_);
    readLock p(m.pmut_);
    return m.checkDeviceFolderConnectedLocked(device, folder);
  }
  // Registers a connection as the device's current one.
  static void setConnection(Model& m, std::shared_ptr<modelview::Connection> c) {
    writeLock p(m.pmut_);
    m.conn_[c->ID()] = std::move(c);
  }
  static void setHello(Model& m, const protocol::DeviceID& d, protocol::HelloResult h) {
    writeLock p(m.pmut_);
    m.helloMessages_[d] = std::move(h);
  }
  static modelLock& fmut(Model& m) { return m.fmut_; }
  // Whether the progress emitter's loop was started.
  static bool emitterServed(Model& m) { return m.emitterThread_.joinable(); }
  static std::vector<base::Supervisor::Token> tokens(Model& m, const std::string& folder) {
    readLock f(m.fmut_);
    auto it = m.folderRunnerTokens_.find(folder);
    return it == m.folderRunnerTokens_.end() ? std::vector<base::Supervisor::Token>{} : it->second;
  }
  static bool hasRunner(Model& m, const std::string& folder) {
    readLock f(m.fmut_);
    return m.folderRunners_.contains(folder);
  }
  static std::set<protocol::DeviceID> folderDevices(Model& m, const std::string& folder) {
    readLock f(m.fmut_);
    auto it = m.folderDevices_.find(folder);
    return it == m.folderDevices_.end() ? std::set<protocol::DeviceID>{} : it->second;
  }
  static std::vector<std::string> deviceFolders(Model& m, const protocol::DeviceID& d) {
    readLock f(m.fmut_);
    auto it = m.deviceFolders_.find(d);
    return it == m.deviceFolders_.end() ? std::vector<std::string>{} : it->second;
  }
  static std::shared_ptr<stats::FolderStatisticsReference> folderStatRef(
      Model& m, const std::string& folder) {
    return m.folderStatRef(folder);
  }
  static std::string send(Model& m, const std::string& folder) {
    return m.translateFolderIDSend(folder);
  }
  static std::string receive(Model& m, const std::string& name) {
    return m.translateFolderIDReceive(name);
  }
  static void updateFolderDevice(Model& m, const protocol::DeviceID& d,
                                 const protocol::ClusterConfig& cc) {
    m.updateFolderDeviceLocked(d, cc);
  }
  static void sign(Model& m, const std::string& folder, std::vector<protocol::FileInfo>& files) {
    m.updateLocalsSignature(folder, files);
  }
  static std::vector<protocol::FileInfo> check(Model& m, const protocol::DeviceID& d,
                                               const std::string& folder,
                                               std::vector<protocol::FileInfo> files) {
    return m.checkFilesSignagure(d, folder, std::move(files));
  }
  // Serves the folder through another filesystem (a fault-injecting one).
  static void setFolderFilesystem(Model& m, const std::string& folder,
                                  std::shared_ptr<fs::Filesystem> fsys) {
    writeLock f(m.fmut_);
    m.folderCfgs_.at(folder).cachedFilesystem = std::move(fsys);
  }
  static int numHashers(Model& m, const std::string& folder) { return m.numHashers(folder); }
  // The folders the device paused in its last cluster configuration.
  static void setRemotePaused(Model& m, const protocol::DeviceID& d,
                              std::vector<std::string> folders) {
    writeLock p(m.pmut_);
    m.remotePausedFolders_[d] = std::move(folders);
  }
  // Forgets the device's connection, paused folders and download state.
  static void forgetDevice(Model& m, const protocol::DeviceID& d) {
    writeLock p(m.pmut_);
    m.conn_.erase(d);
    m.remotePausedFolders_.erase(d);
    m.deviceDownloads_.erase(d);
  }
  // The device's download state, made when missing.
  static deviceDownloadState& downloadState(Model& m, const protocol::DeviceID& d) {
    writeLock p(m.pmut_);
    auto& s = m.deviceDownloads_[d];
    if (!s) s = newDeviceDownloadState();
    return *s;
  }
  static protocol::ClusterConfig clusterConfig(Model& m, const protocol::DeviceID& d) {
    return m.generateClusterConfig(d);
  }
  // The stop signals of the connection's index senders; none when the
  // connection has no entry.
  static std::optional<std::vector<stopSignal>> senderStops(Model& m,
                                                            const modelview::Connection* c) {
    readLock s(m.smut_);
    auto it = m.sendChans_.find(c);
    if (it == m.sendChans_.end()) return std::nullopt;
    return it->second.stops;
  }
  static std::optional<std::vector<std::string>> remotePausedFolders(Model& m,
                                                                     const protocol::DeviceID& d) {
    readLock p(m.pmut_);
    auto it = m.remotePausedFolders_.find(d);
    if (it == m.remotePausedFolders_.end()) return std::nullopt;
    return it->second;
  }
  static std::shared_ptr<deviceDownloadState> downloads(Model& m, const protocol::DeviceID& d) {
    readLock p(m.pmut_);
    auto it = m.deviceDownloads_.find(d);
    return it == m.deviceDownloads_.end() ? nullptr : it->second;
  }
  static bool folderSharedWith(Model& m, const std::string& folder, const protocol::DeviceID& d) {
    return m.folderSharedWith(folder, d);
  }
  // Cluster configurations that commits handed out and that have not gone
  // out yet.
  static size_t exchangesRunning(Model& m) { return m.exchanges_->Running(); }
};

namespace testing {

inline protocol::DeviceID dev(uint8_t b) {
  std::array<uint8_t, protocol::DeviceID::kLength> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

inline const protocol::DeviceID kMe = dev(0x11);
inline const protocol::DeviceID kPeer = dev(0x22);

// Captures every log line; with allDebug, every facility's debug lines too.
class LogCapture {
 public:
  explicit LogCapture(bool allDebug = false) {
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    if (allDebug) {
      for (const auto& [name, desc] : logger::DefaultLogger().Facilities()) {
        logger::DefaultLogger().SetDebug(name, true);
        debugged_.push_back(name);
      }
    } else {
      logger::DefaultLogger().SetDebug("model", true);
      debugged_.push_back("model");
    }
  }
  ~LogCapture() {
    for (const auto& name : debugged_) logger::DefaultLogger().SetDebug(name, false);
    logger::DefaultLogger().SetOutput(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines holding every one of the parts.
  size_t Count(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  bool Contains(std::string_view part) { return Count({part}) > 0; }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> debugged_;
};

// Records the events of the kinds in mask from a thread of its own, so
// posters never wait for the test. Stop (or destruction) unsubscribes and
// waits until every posted event is recorded.
class EventRecorder {
 public:
  EventRecorder(events::Logger& bus, events::EventType mask)
      : bus_(bus), sub_(bus.Subscribe(mask)), thread_([this] {
          while (auto e = sub_->C().Recv()) {
            std::lock_guard lk(mu_);
            events_.push_back(std::move(*e));
          }
        }) {}
  ~EventRecorder() { Stop(); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    bus_.Unsubscribe(sub_);
    thread_.join();
  }
  // The data of the recorded events of one kind, in order.
  std::vector<nlohmann::json> Data(events::EventType type) {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.Type == type && e.Data) out.push_back(*e.Data);
    }
    return out;
  }

 private:
  events::Logger& bus_;
  const std::shared_ptr<events::Subscription> sub_;
  std::mutex mu_;
  std::vector<events::Event> events_;  // guarded by mu_
  std::thread thread_;
};

// A model over a fresh database and configuration. Tests build the
// configuration first (Folder, Configure), then make the model.
class ModelFixture : public ::testing::Test {
 protected:
  ModelFixture() : db(std::move(*db::Open(dir / "index"))) {
    cfg = config::New(kMe);
    config::DeviceConfiguration peer;
    peer.DeviceID = kPeer;
    peer.Name = "peer";
    cfg.Devices->push_back(peer);
    tracker.lockProbe = holdsModelLock;
  }
  ~ModelFixture() override { Close(); }

  // A folder below the test directory, shared with the own device and the
  // given others.
  config::FolderConfiguration Folder(const std::string& id, const std::string& label = "",
                                     std::vector<protocol::DeviceID> with = {}) {
    std::string name = id;
    if (auto key = foldersecret::FromString(id)) name = (*key)->Hash().substr(0, 8);
    auto f = config::NewFolderConfiguration(kMe, id, label, fs::FilesystemTypeBasic, dir / name);
    for (const auto& d : with) f.Devices->push_back({d, {}});
    return f;
  }
  // Adds the folder to the configuration the model will be made with.
  void Configure(const config::FolderConfiguration& f) { cfg.Folders->push_back(f); }

  Model& Make(ModelOptions opts = {}) {
    wrapper = config::Wrap(dir / "config.bin", cfg, bus, clock);
    if (!opts.factories) opts.factories = runners.Table();
    if (!opts.clock) opts.clock = &clock;
    if (!opts.bus) opts.bus = &bus;
    model = NewModel(*wrapper, kMe, "tarnwick", "v1.0.0", *db, protectedFiles, tracker,
                     std::move(opts));
    return *model;
  }
  // Changes the live configuration without the model's commit, as a test
  // of the operations a commit calls.
  void ChangeLive(const config::FolderConfiguration& f) {
    wrapper->Unsubscribe(model);
    wrapper->SetFolder(f).waiter.Wait();
  }
  // Runs the model's supervisor, as the root supervisor does after start-up.
  void Serve() {
    root = std::make_unique<base::Supervisor>(base::SupervisorSpec{.name = "main"});
    root->Add(model);
    root->ServeBackground();
  }
  void Close() {
    root.reset();
    if (model) wrapper->Unsubscribe(model);
    model.reset();
    wrapper.reset();
  }

  fs::testutil::TempDir dir;
  base::FakeClock clock;
  events::Logger bus{clock};
  std::unique_ptr<db::Instance> db;
  config::Configuration cfg;
  std::vector<std::string> protectedFiles;
  modelview::testing::FakeTracker tracker;
  FakeRunnerFactory runners;
  std::unique_ptr<config::Wrapper> wrapper;
  std::shared_ptr<Model> model;
  std::unique_ptr<base::Supervisor> root;
};

}  // namespace testing
}  // namespace tw::model

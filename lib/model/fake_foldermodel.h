// Tests only: the model as a folder runner sees it. Folder tables are what
// the test puts in with AddFolder; scans, block requests and availability
// answer through functions; pulled records and received files are recorded
// (and pulled records stored in the folder's FileSet when it has one).
// Borrows the wrapper, database, clock and progress emitter it is given.
// Safe from any thread; the answer functions are set before use and called
// without the fake's lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "db/blockmap.h"
#include "db/set.h"
#include "events/events.h"
#include "ignore/ignore.h"
#include "model/foldermodel.h"
#include "modelview/connection.h"

namespace tw::model::testing {

// Calls that a test may want to wait for end in record(), which appends to a public vector under
// mu_ and wakes WaitFor. A test can thus let a runner work on another thread, wait until the
// expected call shows up and then check its arguments.
class FakeFolderModel final : public FolderModel {
 public:
  // The arguments of one scan request; deletedOnly tells which of the two scan methods was called.
  struct ScanCall {
    std::string folder;
    std::vector<std::string> subdirs;
    bool deletedOnly = false;  // internalScanFolderDeleted
  };
  // Shared by pulled and received: a pull keeps its whole batch together, a received file is a
  // batch of one.
  struct PullCall {
    std::string folder;
    std::vector<protocol::FileInfo> files;
  };

  // The database is needed only for finder().
  FakeFolderModel(config::Wrapper& w, base::Clock& c, db::Instance* db = nullptr)
      : wrapper_(w), clock_(c), bus_(c) {
    if (db != nullptr) finder_ = std::make_unique<db::BlockFinder>(*db);
  }

  // Makes the model hold the folder; null set or matcher are allowed.
  void AddFolder(const config::FolderConfiguration& c, std::shared_ptr<db::FileSet> set = nullptr,
                 std::shared_ptr<ignore::Matcher> ignores = nullptr) {
    std::lock_guard lk(mu_);
    // Assignment replaces an earlier entry with the same ID, so adding a folder again changes its
    // configuration, set and matcher.
    folders_[c.ID] = Folder{c, std::move(set), std::move(ignores)};
  }
  void RemoveFolder(const std::string& id) {
    std::lock_guard lk(mu_);
    folders_.erase(id);
  }
  void SetConnection(const protocol::DeviceID& d, std::shared_ptr<modelview::Connection> c) {
    std::lock_guard lk(mu_);
    // A null connection stands for a disconnected device, so its entry is erased.
    if (c) {
      conns_[d] = std::move(c);
    } else {
      conns_.erase(d);
    }
  }

  // ---- FolderModel ----

  config::Wrapper& cfg() override { return wrapper_; }
  protocol::ShortID shortID() const override { return myShortID; }
  db::BlockFinder& finder() override {
    if (!finder_) {
      ADD_FAILURE() << "FakeFolderModel: finder() needs a database";
      // ADD_FAILURE only records the failure and goes on, and there is no object to return a
      // reference to, so the process has to end here.
      std::abort();
    }
    return *finder_;
  }
  ProgressEmitter& progressEmitter() override {
    if (emitter == nullptr) {
      ADD_FAILURE() << "FakeFolderModel: progressEmitter() needs an emitter";
      std::abort();
    }
    return *emitter;
  }
  base::Clock& clock() override { return clock_; }
  events::Logger& eventBus() override { return bus_; }

  // Returns copies, which the caller can go through without the lock while the test adds or
  // removes folders.
  std::map<std::string, config::FolderConfiguration> folderCfgs() override {
    std::lock_guard lk(mu_);
    std::map<std::string, config::FolderConfiguration> out;
    for (const auto& [id, f] : folders_) out.emplace(id, f.cfg);
    return out;
  }
  std::optional<config::FolderConfiguration> folderCfg(const std::string& folder) override {
    std::lock_guard lk(mu_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return std::nullopt;
    return it->second.cfg;
  }
  std::shared_ptr<db::FileSet> folderFiles(const std::string& folder) override {
    std::lock_guard lk(mu_);
    auto it = folders_.find(folder);
    // Null means either an unknown folder or one added without a set. The returned shared_ptr
    // keeps the set alive even if RemoveFolder runs meanwhile.
    return it == folders_.end() ? nullptr : it->second.set;
  }
  std::shared_ptr<ignore::Matcher> folderIgnores(const std::string& folder) override {
    std::lock_guard lk(mu_);
    auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : it->second.ignores;
  }

  base::Error internalScanFolderSubdirs(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& subdirs) override {
    return scan(ctx, {folder, subdirs, false});
  }
  base::Error internalScanFolderDeleted(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& subdirs) override {
    return scan(ctx, {folder, subdirs, true});
  }

  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                      const std::string& name) override {
    // folderFiles takes and releases mu_ itself, so the read from the set runs without the lock.
    auto set = folderFiles(folder);
    if (!set) return std::nullopt;
    return set->Get(protocol::LocalDeviceID, name);
  }
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                      const std::string& name) override {
    auto set = folderFiles(folder);
    if (!set) return std::nullopt;
    return set->GetGlobal(name);
  }
  void updateLocalsFromPulling(const std::string& folder,
                               std::vector<protocol::FileInfo> files) override {
    // The set is updated before the pull is recorded, so a test woken by the new entry in pulled
    // already finds the records stored. It also has to come before files is moved from.
    if (auto set = folderFiles(folder); set && storePulled) {
      set->Update(protocol::LocalDeviceID, files);
    }
    record([&] { pulled.push_back({folder, std::move(files)}); });
  }
  void receivedFile(const std::string& folder, const protocol::FileInfo& file) override {
    record([&] { received.push_back({folder, {file}}); });
  }
  std::vector<model::Availability> Availability(const std::string& folder,
                                                const protocol::FileInfo& file,
                                                const protocol::BlockInfo& block) override {
    // Without an answer function no device offers the block.
    return onAvailability ? onAvailability(folder, file, block)
                          : std::vector<model::Availability>{};
  }
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) override {
    std::lock_guard lk(mu_);
    auto it = conns_.find(device);
    return it == conns_.end() ? nullptr : it->second;
  }
  base::Result<std::vector<uint8_t>> requestGlobal(const base::Context& ctx,
                                                   const protocol::DeviceID& device,
                                                   const std::string& folder,
                                                   const std::string& name, int64_t offset,
                                                   int32_t size, std::span<const uint8_t> hash,
                                                   uint32_t weakHash, bool fromTemporary) override {
    // Runs on the requester's thread without mu_, so the function may block, for instance until
    // ctx ends, without holding up other calls on the fake.
    if (onRequest) {
      return onRequest(ctx, device, folder, name, offset, size, hash, weakHash, fromTemporary);
    }
    return base::Fail(base::NewError("requestGlobal: no such device: " + device.String()));
  }

  // ---- Inspection ----

  bool WaitFor(const std::function<bool(FakeFolderModel&)>& pred) {
    // pred runs with mu_ held and should read the public vectors directly. A method that locks
    // mu_, such as folderCfg, must not be called from it, because std::mutex is not recursive.
    std::unique_lock lk(mu_);
    // Returns false if pred still fails after ten seconds. Only record() notifies, so a condition
    // on other state is checked again at the next recorded call or at the time-out.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(*this); });
  }
  template <typename F>
  auto Locked(F f) {
    // For reading the recorded vectors while a runner may still append to them. f must not call
    // locking methods either. The auto return type drops references, so the result is a copy made
    // under the lock.
    std::lock_guard lk(mu_);
    return f(*this);
  }

  // Set before use.
  protocol::ShortID myShortID{0x1234567890ABCDEFull};
  // Borrowed; has to be set before a runner asks for progressEmitter(), which otherwise aborts.
  ProgressEmitter* emitter = nullptr;
  // When false, pulls are still recorded but the folder's set stays as it was.
  bool storePulled = true;
  // Answers scans; success by default.
  std::function<base::Error(const base::Context&, const ScanCall&)> onScan;
  // Answers availability queries; an empty list by default.
  std::function<std::vector<model::Availability>(const std::string&, const protocol::FileInfo&,
                                                 const protocol::BlockInfo&)>
      onAvailability;
  // Answers block requests, given the requester's context.
  std::function<base::Result<std::vector<uint8_t>>(
      const base::Context&, const protocol::DeviceID&, const std::string&, const std::string&,
      int64_t, int32_t, std::span<const uint8_t>, uint32_t, bool)>
      onRequest;

  // Guarded by the lock.
  std::vector<ScanCall> scans;
  std::vector<PullCall> pulled;
  std::vector<PullCall> received;  // one record each

 private:
  struct Folder {
    config::FolderConfiguration cfg;
    std::shared_ptr<db::FileSet> set;
    std::shared_ptr<ignore::Matcher> ignores;
  };

  base::Error scan(const base::Context& ctx, ScanCall c) {
    // Recorded before the answer function runs, so a test can see the scan in scans while onScan
    // is still blocking. The record takes a copy because onScan needs c afterwards.
    record([&] { scans.push_back(c); });
    return onScan ? onScan(ctx, c) : base::Error();
  }
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    // Notifying after the unlock spares the woken thread from blocking on mu_ at once.
    cv_.notify_all();
  }

  config::Wrapper& wrapper_;
  base::Clock& clock_;
  // Each fake owns its bus, so events of one test do not reach another's.
  events::Logger bus_;
  std::unique_ptr<db::BlockFinder> finder_;

  // Guards folders_, conns_ and the three recorded vectors. The answer functions, emitter and
  // storePulled are read without it, which is why they must be set before a runner starts.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Folder> folders_;
  std::map<protocol::DeviceID, std::shared_ptr<modelview::Connection>> conns_;
};

}  // namespace tw::model::testing

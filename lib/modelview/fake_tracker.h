// Tests only: a recording tracker service and a fixed-size model view.
// FakeTracker records every call in order; when given a probe that tells
// whether the calling thread holds a model lock, a call made under such a
// lock fails the running test (the real tracker waits for configuration
// commits under its own lock, so such a call can deadlock). Every call
// first takes serviceLock, as the real tracker takes its own; a test holds
// it to stand for the tracker waiting for a commit. Safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modelview/tracker.h"

namespace tw::modelview::testing {

class FakeTracker final : public TrackerService {
 public:
  struct Call {
    std::string op;      // the operation's name
    std::string folder;  // folder ID
    protocol::DeviceID device;
    std::string name;  // SetupFolderDevice's device name
  };

  void SetModel(TrackerModel* m) override {
    std::lock_guard own(serviceLock);
    check("SetModel");
    record({"SetModel"}, [&] { model = m; });
  }
  void AddTrackerFolder(const config::FolderConfiguration& folder) override {
    std::lock_guard own(serviceLock);
    check("AddTrackerFolder");
    record({"AddTrackerFolder", folder.ID}, [] {});
  }
  void RemoveTrackerFolder(const config::FolderConfiguration& folder) override {
    std::lock_guard own(serviceLock);
    check("RemoveTrackerFolder");
    record({"RemoveTrackerFolder", folder.ID}, [] {});
  }
  base::Error SetupFolderDevice(const config::FolderConfiguration& folder,
                                const protocol::DeviceID& device,
                                const std::string& name) override {
    std::lock_guard own(serviceLock);
    check("SetupFolderDevice");
    record({"SetupFolderDevice", folder.ID, device, name}, [] {});
    return onSetup ? onSetup(folder, device, name) : base::Error();
  }
  void KeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) override {
    std::lock_guard own(serviceLock);
    check("KeepFolderDevice");
    record({"KeepFolderDevice", folder, device}, [] {});
  }
  void NoKeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) override {
    std::lock_guard own(serviceLock);
    check("NoKeepFolderDevice");
    record({"NoKeepFolderDevice", folder, device}, [] {});
  }

  // The calls of one operation, in order.
  std::vector<Call> CallsOf(std::string_view op) {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // Waits (at most 10 s, real time) until the operation has been called n
  // times; calls made from tasks of the model's own arrive later.
  bool WaitCalls(std::string_view op, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const auto& c : calls) k += c.op == op;
      return k >= n;
    });
  }

  // Taken by every call for its whole length.
  std::mutex serviceLock;
  // Set before use. True while the calling thread holds a model lock.
  std::function<bool()> lockProbe;
  // Answers SetupFolderDevice; no error by default.
  std::function<base::Error(const config::FolderConfiguration&, const protocol::DeviceID&,
                            const std::string&)>
      onSetup;

  // Guarded by the lock.
  std::vector<Call> calls;
  TrackerModel* model = nullptr;

 private:
  void check(const char* op) {
    if (lockProbe && lockProbe()) {
      ADD_FAILURE() << "tracker " << op << " called while a model lock is held";
    }
  }
  template <typename F>
  void record(Call c, F f) {
    {
      std::lock_guard lk(mu_);
      calls.push_back(std::move(c));
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// Answers fixed counts per folder (zero counts for others).
class FakeTrackerModel final : public TrackerModel {
 public:
  db::Counts GlobalSize(const std::string& folder) override { return get(global, folder); }
  db::Counts LocalSize(const std::string& folder) override { return get(local, folder); }
  db::Counts NeedSize(const std::string& folder) override { return get(need, folder); }

  // Set before use.
  std::map<std::string, db::Counts> global, local, need;

 private:
  static db::Counts get(const std::map<std::string, db::Counts>& m, const std::string& folder) {
    auto it = m.find(folder);
    return it == m.end() ? db::Counts{} : it->second;
  }
};

}  // namespace tw::modelview::testing

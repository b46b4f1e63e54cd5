// Tests only: a folder runner that records what the model asks of it, and
// a factory table that makes such runners for all three folder types. The
// runner's Serve waits until it is stopped; SchedulePull and the other
// requests never block. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "model/service.h"

namespace tw::model::testing {

class FakeRunner final : public service {
 public:
  FakeRunner(FolderModel& m, config::FolderConfiguration c, std::shared_ptr<versioner::Versioner> v,
             std::shared_ptr<fs::Filesystem> f)
      : model(&m), cfg(std::move(c)), versioner(std::move(v)), fs(std::move(f)) {}

  // ---- base::Service ----

  base::Error Serve(const base::Context& ctx) override {
    record([&] { serves++; });
    (void)base::Select(ctx.OnDone(), stop_.OnRecv());
    record([&] { serveReturns++; });
    return {};
  }
  void Stop() override {
    record([&] { stops++; });
    stop_.Close();
  }
  // Names the folder as log lines must: a secret folder by its hash.
  std::string String() const override { return "fakeRunner/" + cfg.Description(); }

  // ---- service ----

  void BringToFront(const std::string& name) override {
    record([&] { broughtToFront.push_back(name); });
  }
  base::Error CheckHealth() override {
    base::Error e;
    std::function<base::Error()> hook;
    record([&] {
      healthChecks++;
      e = health;
      hook = onCheckHealth;
    });
    return hook ? hook() : e;
  }
  void DelayScan(base::Duration d) override {
    record([&] { delays.push_back(d); });
  }
  void IgnoresUpdated() override {
    record([&] { ignoresUpdated++; });
  }
  JobLists Jobs() override {
    std::lock_guard lk(mu_);
    return jobs;
  }
  std::vector<FileError> PullErrors() override {
    std::lock_guard lk(mu_);
    return pullErrors;
  }
  base::Error Scan(const std::vector<std::string>& subdirs) override {
    base::Error e;
    std::function<base::Error(const std::vector<std::string>&)> hook;
    record([&] {
      scans.push_back(subdirs);
      e = scanResult;
      hook = onScan;
    });
    return hook ? hook(subdirs) : e;
  }
  // Lock-free, so it never waits, not even behind a test holding the lock.
  void SchedulePull() override {
    pulls.fetch_add(1);
    cv_.notify_all();
  }
  base::Error WatchError() override {
    std::lock_guard lk(mu_);
    return watchError;
  }
  folderStateInfo getState() override {
    std::lock_guard lk(mu_);
    return state;
  }
  void setError(const base::Error& err) override {
    record([&] {
      state.err = err;
      state.state = err ? folderState::error : folderState::idle;
    });
  }
  void setState(folderState s) override {
    record([&] {
      state.state = s;
      states.push_back(s);
    });
  }

  // ---- Inspection ----

  bool WaitFor(const std::function<bool(FakeRunner&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(*this); });
  }
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lk(mu_);
    return f(*this);
  }

  // What the factory was given; set at construction.
  FolderModel* const model;
  const config::FolderConfiguration cfg;
  const std::shared_ptr<versioner::Versioner> versioner;
  const std::shared_ptr<fs::Filesystem> fs;

  std::atomic<int> pulls{0};

  // Guarded by the lock; answers may be set through Locked.
  int serves = 0;
  int serveReturns = 0;
  int stops = 0;
  int ignoresUpdated = 0;
  std::vector<std::string> broughtToFront;
  std::vector<base::Duration> delays;
  std::vector<std::vector<std::string>> scans;
  base::Error scanResult;
  base::Error health;
  int healthChecks = 0;
  // When set, they answer Scan and CheckHealth instead (called without the
  // lock, so they may scan through the model).
  std::function<base::Error(const std::vector<std::string>&)> onScan;
  std::function<base::Error()> onCheckHealth;
  base::Error watchError;
  JobLists jobs;
  std::vector<FileError> pullErrors;
  folderStateInfo state;
  std::vector<folderState> states;  // every setState, in order

 private:
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  base::Chan<base::Unit> stop_{0};
};

// Makes FakeRunners and remembers each, in order.
class FakeRunnerFactory {
 public:
  // A table with this factory for the given types (all three by default).
  folderFactories Table(std::vector<config::FolderType> types = {
                            config::FolderType::kSendReceive, config::FolderType::kSendOnly,
                            config::FolderType::kReceiveOnly}) {
    folderFactories t;
    for (auto type : types) {
      t[type] = [this](FolderModel& m, const config::FolderConfiguration& c,
                       std::shared_ptr<versioner::Versioner> v,
                       std::shared_ptr<fs::Filesystem> f) -> std::shared_ptr<service> {
        auto r = std::make_shared<FakeRunner>(m, c, std::move(v), std::move(f));
        std::lock_guard lk(mu_);
        made_.push_back(r);
        return r;
      };
    }
    return t;
  }
  // Every runner made, oldest first.
  std::vector<std::shared_ptr<FakeRunner>> Made() {
    std::lock_guard lk(mu_);
    return made_;
  }
  // The newest runner made for the folder; null when none was.
  std::shared_ptr<FakeRunner> Latest(const std::string& folder) {
    std::lock_guard lk(mu_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->cfg.ID == folder) return *it;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeRunner>> made_;
};

}  // namespace tw::model::testing

// folder: the base of every folder runner. Its service loop runs the
// folder's scans and pull passes one at a time on the loop's thread: the
// initial scan 1 ms after construction, periodic rescans with jitter, scan
// requests and delays, a coalescing pull trigger with a doubling retry
// pause, and the change watch, which switches periodic scanning off while
// it runs. It also holds the folder's state and error.
//
// A runner kind derives from folder and supplies pull() (one pull pass) and
// PullErrors(); it may replace BringToFront and Jobs (a pull queue), String
// (its text form), and scanSubdirs (receive-only scans). It registers its
// factory in DefaultFolderFactories (service.cpp).
//
// Made by a factory on a model thread that holds the model's locks, so the
// constructor asks the model only for shortID, clock, eventBus and cfg. The
// model's supervisor runs Serve on a thread of its own. Borrows the model,
// which outlives the runner; the runner's threads tolerate a model that no
// longer holds the folder. Every public operation is safe from any thread,
// except that Scan and DelayScan must not be called from the loop's own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/folderconfiguration.h"
#include "foldersecret/secret.h"
#include "model/errors.h"
#include "model/foldermodel.h"
#include "model/folderscanner.h"
#include "model/folderstate.h"
#include "model/service.h"
#include "protocol/deviceid.h"
#include "rand/pseudo.h"
#include "sync/sync.h"
#include "watchaggregator/aggregator.h"
#include "watchaggregator/configadapter.h"

namespace tw::ignore {
class Matcher;
}  // namespace tw::ignore

namespace tw::model {

// What the loop starts a pull pass through; each runner kind is its own.
class puller {
 public:
  virtual ~puller() = default;
  // One pull pass, on the loop's thread. True when it is done and must not
  // be retried; false when it failed and the loop should retry it later.
  virtual bool pull() = 0;
};

class folder : public service, public puller {
 public:
  ~folder() override;
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  // ---- base::Service ----

  // The service loop; returns once the folder is stopped (Stop, or ctx).
  base::Error Serve(const base::Context& ctx) override;
  // Raises the folder's cancellation; the loop, a scan or pull under way and
  // the change watch see it. Never blocks.
  void Stop() override;
  // "folder/<ID>@0x…"; a secret folder shows its hash for the ID.
  std::string String() const override;

  // ---- service ----

  // Nothing: the base has no pull queue.
  void BringToFront(const std::string& name) override;
  base::Error CheckHealth() override;
  // Returns once the loop took the delay, or at once when the folder has
  // stopped (then without effect).
  void DelayScan(base::Duration d) override;
  void IgnoresUpdated() override;
  // Two empty lists: the base has no pull queue.
  JobLists Jobs() override;
  // Waits for the initial scan, then for the requested one. "folder is not
  // running" when the folder stops (or has stopped) before answering.
  base::Error Scan(const std::vector<std::string>& subdirs) override;
  void SchedulePull() override;
  base::Error WatchError() override;
  folderStateInfo getState() override;
  // Records a new or changed error (logged once per change) or clears it;
  // a new error stops the change watch, a cleared one restarts it.
  void setError(const base::Error& err) override;
  void setState(folderState s) override;

 protected:
  folder(FolderModel& model, config::FolderConfiguration cfg);

  // The folder's scan of the sub-paths (none: the whole folder) through the
  // model; an error is recorded as the folder error and returned. The
  // receive-only runner replaces it with its deletion-only scan.
  virtual base::Error scanSubdirs(const std::vector<std::string>& subdirs);
  // The periodic scan: the whole folder through scanSubdirs; the first time
  // it also logs the initial scan's outcome and releases waiting Scan
  // calls; then the next periodic scan is scheduled.
  virtual void scanTimerFired();

  // The folder's text in log lines: its ID, or a secret folder's hash.
  const std::string& logID() const { return logID_; }
  // Merges had into a received record's version, keeping the record of a
  // secret folder signed as mergeVersion (signatures.h) does.
  void mergeVersion(protocol::FileInfo& file, const protocol::Vector& had) const;
  // Whether the initial scan has finished; the pull passes wait for it.
  bool initialScanDone() { return initialScanFinished_.Closed(); }
  // Tests only: a runner driven without its loop counts as scanned.
  void markInitialScanDoneForTesting() {
    if (!initialScanFinished_.Closed()) initialScanFinished_.Close();
  }

  // Set at construction; runner kinds read them.
  FolderModel& model_;
  const config::FolderConfiguration cfg_;
  const protocol::ShortID shortID_;
  // The folder's secret when its ID is one, else null.
  const foldersecret::SecretKey secret_;
  rand::PseudoRandom& rng_;  // the process's generator when the runner was made
  // The folder's cancellation: every scan, watch and pull pass takes it.
  const base::Context ctx_;

 private:
  folder(FolderModel& model, config::FolderConfiguration cfg,
         std::pair<base::Context, std::function<void()>> cancellation);

  // ---- The loop (folder_loop.cpp) ----

  // The first retry pause: PullerPauseS, or a minute when that is not above 0.
  base::Duration basePause() const;

  // ---- Change watching (folder_watch.cpp) ----

  // Starts a watch (on the loop's thread): a thread of its own tries to
  // start it until it runs, then keeps its aggregator until it is stopped.
  void startWatch();
  void startWatchAsync(const base::Context& wctx, std::shared_ptr<ignore::Matcher> matcher,
                       std::shared_ptr<watchaggregator::ScanRequests> out);
  // Ends the running watch and switches periodic scanning on; any thread.
  void stopWatch();
  // Asks the loop for a watch restart; a pending request absorbs this one.
  void scheduleWatchRestart();
  // On the loop's thread: stop, start, then scan the whole folder.
  void restartWatch();
  void stopPerioicScanning();
  void startPerioicScanning();
  // Joins the watch threads that have ended (all of them with `all`).
  void reapWatchThreads(bool all);
  // The first failing health check, none when healthy.
  base::Error getHealthError();

  const std::string logID_;
  const std::function<void()> cancel_;
  stateTracker state_;
  folderScanner scan_;
  // Closed once the initial scan finished, then stays closed.
  base::Chan<base::Unit> initialScanFinished_{0};
  // Runs while a failed pull pass waits for its retry; used by the loop only.
  base::Timer retry_;
  // The pull trigger and the watch restart requests: one pending at most.
  base::Chan<base::Unit> pullScheduled_{1};
  base::Chan<base::Unit> restartWatchChan_{1};
  // What the watch aggregator follows of the live configuration.
  watchaggregator::WrapperConfig aggConfig_;
  std::atomic<std::thread::id> loopThread_{};

  // Touched only by the loop's thread.
  std::shared_ptr<watchaggregator::ScanRequests> watchChan_;
  struct watchThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<watchThread> watchThreads_;

  sync::Mutex watchErrMut_;
  // Guarded by watchErrMut_.
  std::function<void()> watchCancel_ = [] {};
  base::Error watchErr_ = errWatchNotStarted;
};

}  // namespace tw::model

// The runner base: construction, the service loop, scans and the requests
// the model makes of a runner. Change watching is in folder_watch.cpp.
#include <fmt/format.h>

#include "base/format.h"
#include "base/select.h"
#include "config/foldertype.h"
#include "config/wrapper.h"
#include "model/debug.h"
#include "model/errors.h"
#include "model/folder.h"
#include "model/signatures.h"

namespace tw::model {

namespace {

// With no pause configured, a failed pull pass is retried after a minute.
constexpr base::Duration kDefaultPullerPause = base::Seconds(60);
// The retry pause doubles while it is below this many base pauses.
constexpr int64_t kMaxPauseFactor = 60;

// The folder's text in log lines: a secret folder by its hash.
std::string logIDOf(const config::FolderConfiguration& cfg) {
  if (!cfg.SecrectFolder()) return cfg.ID;
  auto hash = cfg.FolderInfoHash();
  return hash ? *hash : std::string();
}

foldersecret::SecretKey secretOf(const config::FolderConfiguration& cfg) {
  auto key = foldersecret::FromString(cfg.ID);
  return key ? *key : nullptr;
}

// A timer that is not running, made on the clock.
base::Timer stoppedTimer(base::Clock& clock) {
  base::Timer t = clock.NewTimer(base::Hours(1));
  t.Stop();
  return t;
}

// Stops t and drops an expiry nobody took, so its next start begins clean.
void stopAndClear(base::Timer& t) {
  if (!t.Stop()) t.C().TryRecv();
}

std::pair<base::Context, std::function<void()>> freshCancellation() {
  return base::WithCancel(base::Background());
}

}  // namespace

folder::folder(FolderModel& model, config::FolderConfiguration cfg)
    : folder(model, std::move(cfg), freshCancellation()) {}

folder::folder(FolderModel& model, config::FolderConfiguration cfg,
               std::pair<base::Context, std::function<void()>> cancellation)
    : model_(model),
      cfg_(std::move(cfg)),
      shortID_(model.shortID()),
      secret_(secretOf(cfg_)),
      rng_(rand::Pseudo()),
      ctx_(std::move(cancellation.first)),
      logID_(logIDOf(cfg_)),
      cancel_(std::move(cancellation.second)),
      state_(cfg_.ID, model.eventBus(), model.clock()),
      scan_(base::Seconds(std::max(cfg_.RescanIntervalS, 0)), logID_, model.clock(), rng_),
      retry_(stoppedTimer(model.clock())),
      aggConfig_(model.cfg()) {}

folder::~folder() {
  cancel_();
  reapWatchThreads(true);
}

std::string folder::String() const { return fmt::format("folder/{}@{}", logID_, fmt::ptr(this)); }

void folder::mergeVersion(protocol::FileInfo& file, const protocol::Vector& had) const {
  model::mergeVersion(secret_.get(), logID_, file, had);
}

// ---- Requests from the model ----

void folder::BringToFront(const std::string&) {}

JobLists folder::Jobs() { return {}; }

void folder::SchedulePull() { pullScheduled_.TrySend(base::Unit{}); }

base::Error folder::Scan(const std::vector<std::string>& subdirs) {
  if (loopThread_.load() == std::this_thread::get_id()) {
    base::Bug("Scan called on the folder's own loop thread");
  }
  // The initial scan first; a folder that stops meanwhile never runs it.
  if (base::Select(initialScanFinished_.OnRecv(), ctx_.OnDone()) == 1) {
    return errFolderNotRunning;
  }
  auto err = scan_.Scan(subdirs, ctx_);
  return err ? *err : errFolderNotRunning;
}

void folder::DelayScan(base::Duration d) {
  if (loopThread_.load() == std::this_thread::get_id()) {
    base::Bug("DelayScan called on the folder's own loop thread");
  }
  (void)scan_.Delay(d, ctx_);
}

void folder::IgnoresUpdated() {
  if (cfg_.FSWatcherEnabled) scheduleWatchRestart();
}

base::Error folder::CheckHealth() {
  base::Error err = getHealthError();
  setError(err);
  return err;
}

base::Error folder::getHealthError() {
  if (auto err = cfg_.CheckPath()) return err;
  if (auto err = cfg_.CheckFreeSpace()) return err;
  return model_.cfg().CheckHomeFreeSpace();
}

folderStateInfo folder::getState() { return state_.getState(); }

void folder::setState(folderState s) { state_.setState(s); }

void folder::Stop() { cancel_(); }

// ---- Scans ----

base::Error folder::scanSubdirs(const std::vector<std::string>& subdirs) {
  base::Error err = model_.internalScanFolderSubdirs(ctx_, cfg_.ID, subdirs);
  if (err) setError(err);
  return err;
}

void folder::scanTimerFired() {
  base::Error err = scanSubdirs({});
  if (!initialScanFinished_.Closed()) {
    l().Infoln(err ? "Failed" : "Completed", "initial scan of", config::String(cfg_.Type), "folder",
               cfg_.Description());
    initialScanFinished_.Close();
  }
  scan_.Reschedule();
}

// ---- The service loop ----

base::Duration folder::basePause() const {
  // A negative pause counts as none: it would retry a failing pass at once,
  // over and over.
  if (cfg_.PullerPauseS <= 0) return kDefaultPullerPause;
  return base::Seconds(cfg_.PullerPauseS);
}

base::Error folder::Serve(const base::Context& ctx) {
  // The supervisor's context stops the folder as Stop does.
  const uint64_t onDone = ctx.AddCallback(cancel_);
  loopThread_.store(std::this_thread::get_id());
  l().Debugln(String(), "starting");

  const base::Duration base = basePause();
  base::Duration pause = base;
  base::Timer& retry = retry_;
  stopAndClear(retry);

  if (cfg_.FSWatcherEnabled && !CheckHealth()) startWatch();

  bool initialTaken = false;
  while (true) {
    rescanRequest req;
    base::Duration delay;
    std::vector<std::string> changed;
    const base::Case never{};
    const int hit = base::SelectFair(
        rng_, ctx_.OnDone(), pullScheduled_.OnRecv(), retry.C().OnRecv(),
        initialTaken ? never : initialScanFinished_.OnRecv(), scan_.TimerC().OnRecv(),
        scan_.now.OnRecv(&req), scan_.delay.OnRecv(&delay),
        watchChan_ ? watchChan_->OnRecv(&changed) : never, restartWatchChan_.OnRecv());
    if (hit == 0) break;
    switch (hit) {
      case 1:  // a pull request
        stopAndClear(retry);
        if (!pull()) retry.Reset(pause);
        break;
      case 2:  // the retry timer
        if (pull()) {
          pause = base;
          break;
        }
        l().Infof("Folder {} isn't making sync progress - retrying in {}.", cfg_.Description(),
                  pause);
        retry.Reset(pause);
        if (pause < base * kMaxPauseFactor) pause = pause * 2;
        break;
      case 3:  // the initial scan finished
        initialTaken = true;
        if (!pull()) retry.Reset(pause);
        break;
      case 4:
        l().Debugln(String(), "Scanning subdirectories");
        scanTimerFired();
        break;
      case 5:
        // A folder that is stopping starts no requested scan.
        req.err->TrySend(ctx_.Done() ? errFolderNotRunning : scanSubdirs(req.subdirs));
        break;
      case 6:
        scan_.ResetTimer(delay);
        break;
      case 7:
        l().Debugln(String(), "filesystem notification rescan");
        // Recorded as the folder error by the scan itself.
        (void)scanSubdirs(changed);
        break;
      case 8:
        restartWatch();
        break;
    }
  }

  scan_.StopTimer();
  stopAndClear(retry);
  setState(folderState::idle);
  // The watch ends with the folder's cancellation; its threads go with it.
  reapWatchThreads(true);
  ctx.RemoveCallback(onDone);
  loopThread_.store(std::thread::id());
  l().Debugln(String(), "exiting");
  return {};
}

}  // namespace tw::model

// The runner base's change watch, the periodic-scan switch and the folder
// error. A watch runs on a thread of its own: it tries to start the
// filesystem watch every minute until it runs, then keeps the watch's
// aggregator, whose batches of changed paths the loop scans, until the
// watch's cancellation (a child of the folder's) is raised.
#include "base/format.h"
#include "base/quote.h"
#include "ignore/ignore.h"
#include "model/debug.h"
#include "model/errors.h"
#include "model/folder.h"

namespace tw::model {

namespace {

// A failed watch start is tried again after this long.
constexpr base::Duration kWatchRetryInterval = base::Seconds(60);

}  // namespace

base::Error folder::WatchError() {
  sync::LockGuard g(watchErrMut_);
  return watchErr_;
}

void folder::startWatch() {
  reapWatchThreads(false);
  auto [wctx, wcancel] = base::WithCancel(ctx_);
  // Null once the model no longer holds the folder: the watch then filters
  // nothing but the program's own names.
  std::shared_ptr<ignore::Matcher> matcher = model_.folderIgnores(cfg_.ID);
  watchChan_ = std::make_shared<watchaggregator::ScanRequests>(0);
  {
    sync::LockGuard g(watchErrMut_);
    watchCancel_ = wcancel;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  watchThreads_.push_back({std::thread([this, wctx, matcher, out = watchChan_, ended] {
                             startWatchAsync(wctx, matcher, out);
                             ended->store(true);
                           }),
                           ended});
}

void folder::startWatchAsync(const base::Context& wctx, std::shared_ptr<ignore::Matcher> matcher,
                             std::shared_ptr<watchaggregator::ScanRequests> out) {
  base::Clock& clock = model_.clock();
  base::Timer timer = clock.NewTimer(base::Duration(0));
  while (true) {
    if (base::Select(wctx.OnDone(), timer.C().OnRecv()) == 0) return;

    base::Result<std::shared_ptr<base::Chan<fs::Event>>> events =
        base::Fail(config::ErrPathMissing);
    if (auto fsys = cfg_.Filesystem()) events = fsys->Watch(".", matcher, wctx, cfg_.IgnorePerms);

    base::Error previous;
    {
      sync::LockGuard g(watchErrMut_);
      // A stop that came meanwhile has set "not started"; it stands.
      if (wctx.Done()) return;
      previous = watchErr_;
      watchErr_ = events ? base::Error() : events.error();
    }
    if (!events) {
      if (base::Is(previous, errWatchNotStarted)) {
        l().Warnf("Failed to start filesystem watcher for folder {}: {}", cfg_.Description(),
                  events.error());
      } else {
        l().Debugf("Failed to start filesystem watcher for folder {} again: {}", cfg_.Description(),
                   events.error());
      }
      timer.Reset(kWatchRetryInterval);
      continue;
    }

    auto aggregator = watchaggregator::Aggregate(
        *events, out, watchaggregator::SettingsOf(cfg_),
        watchaggregator::Services{clock, model_.eventBus(), aggConfig_}, wctx);
    l().Debugln("Started filesystem watcher for folder", cfg_.Description());
    stopPerioicScanning();
    // The aggregator lives as long as the watch; destroying it waits for
    // its threads.
    wctx.Wait();
    return;
  }
}

void folder::stopWatch() {
  {
    sync::LockGuard g(watchErrMut_);
    watchCancel_();
    watchErr_ = errWatchNotStarted;
  }
  startPerioicScanning();
}

void folder::scheduleWatchRestart() { restartWatchChan_.TrySend(base::Unit{}); }

void folder::restartWatch() {
  stopWatch();
  startWatch();
  // Recorded as the folder error by the scan itself.
  (void)scanSubdirs({});
}

void folder::stopPerioicScanning() {
  scan_.SetInterval(base::Duration(0));
  l().Debugln("disable filesystem perioic scanning for folder", cfg_.Description());
}

void folder::startPerioicScanning() {
  scan_.SetInterval(base::Seconds(std::max(cfg_.RescanIntervalS, 0)));
  scan_.Reschedule();
  l().Debugln("enable filesystem perioic scanning for folder", cfg_.Description());
}

void folder::reapWatchThreads(bool all) {
  std::erase_if(watchThreads_, [all](watchThread& w) {
    if (!all && !w.ended->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
}

void folder::setError(const base::Error& err) {
  const base::Error old = state_.getState().err;
  if ((err && old && err.Text() == old.Text()) || (!err && !old)) return;

  if (err && !old) {
    l().Warnf("Error on folder {}: {}", cfg_.Description(), err);
  } else if (err) {
    l().Infof("Error on folder {} changed: {} -> {}", cfg_.Description(), base::Quote(old.Text()),
              base::Quote(err.Text()));
  } else {
    l().Infoln("Cleared error on folder", cfg_.Description());
  }

  if (cfg_.FSWatcherEnabled) {
    if (err) {
      stopWatch();
    } else {
      scheduleWatchRestart();
    }
  }
  state_.setError(err);
}

}  // namespace tw::model

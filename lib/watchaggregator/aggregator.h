// The watch aggregator turns one folder's stream of change events into a few
// scan requests (lists of folder-relative paths) for the folder's runner:
// quiet additions after half the notify delay, removals and busy paths after
// the notify timeout, crowded directories and flooded folders as a whole,
// and never the items the runner itself is changing. One per running folder
// watch: Aggregate starts it, and it ends when the watch's context is done
// or its handle is destroyed. Borrows the clock, the event bus and the
// configuration, which must outlive the handle. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "events/events.h"
#include "fs/filesystem.h"

namespace tw::watchaggregator {

// Limits of the change tree: tracked changes in all, and children of the
// folder root; children of any other directory. Beyond them changes are
// collapsed into their directory or into the whole folder.
inline constexpr size_t maxFiles = 512;
inline constexpr size_t maxFilesPerDir = 128;

// An item announced as started keeps the watch's events for it out for at
// most this long, so that a lost "ItemFinished" hides the path only briefly.
inline constexpr base::Duration kItemInProgressLifetime = base::Minutes(1);

// What the aggregator reads of one folder's configuration.
struct FolderSettings {
  std::string ID;
  std::string Description;  // names the folder in log lines
  int FSWatcherDelayS = 10;
  bool operator==(const FolderSettings&) const = default;
};

// The aggregator's side of a configuration subscription.
class Committer {
 public:
  virtual ~Committer() = default;
  // "aggregator/<description>:".
  virtual std::string String() const = 0;
  // Every change is accepted.
  virtual base::Error VerifyConfiguration(const std::vector<FolderSettings>& to) = 0;
  // Takes the folders of a committed configuration. When the aggregator's
  // folder is among them, waits until the aggregator took its settings or
  // stopped. Always true: no change needs a restart.
  virtual bool CommitConfiguration(const std::vector<FolderSettings>& to) = 0;
};

// What the aggregator needs of the live configuration: to follow its
// changes. The configuration wrapper stands behind it through an adapter
// that turns each folder configuration into FolderSettings. Subscribe and
// Unsubscribe are called by the aggregator's thread; commits may still run
// on a committer that was just unsubscribed, which it allows.
class Config {
 public:
  virtual ~Config() = default;
  virtual void Subscribe(std::shared_ptr<Committer> c) = 0;
  virtual void Unsubscribe(const std::shared_ptr<Committer>& c) = 0;
};

// The runner's queue of scan requests: lists of folder-relative paths with
// "/" between elements, "." for the whole folder.
using ScanRequests = base::Chan<std::vector<std::string>>;

// What the aggregator borrows; all must outlive it.
struct Services {
  base::Clock& clock;
  events::Logger& bus;  // "ItemStarted" and "ItemFinished" come from here
  Config& config;
};

class Aggregator {
 public:
  // Cancels the aggregator and waits for its threads.
  virtual ~Aggregator() = default;
};

// Starts aggregating the watch's events into scan requests on out, until
// ctx is done or the returned handle is destroyed. Returns at once.
std::unique_ptr<Aggregator> Aggregate(std::shared_ptr<base::Chan<fs::Event>> in,
                                      std::shared_ptr<ScanRequests> out,
                                      const FolderSettings& folderCfg, const Services& services,
                                      const base::Context& ctx);

// The notify timeout for a delay of delayS whole seconds: 6 times the delay
// up to 9 s, 60 s from 10 to 59 s, the delay itself from 60 s.
base::Duration notifyTimeout(int delayS);

// The timer after a report whose hand-over took `spent`: the delay less
// what was spent, the whole delay when that was under a tenth of it, and
// never under 1 ms.
base::Duration nextTimerDuration(base::Duration delay, base::Duration spent);

}  // namespace tw::watchaggregator

// The folder runner as the model sees it (`service`), the runner's state
// values, and the table of runner factories by folder type. The model makes
// one runner per started folder through the table, adds it to its
// supervisor "model" (which calls Serve on a thread of its own and Stop when
// the folder is torn down) and calls the operations below from its own
// tasks. Runners of all three kinds implement it; the model keeps them as
// shared pointers, and a removed runner may still be finishing after the
// model has forgotten its folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "base/time.h"
#include "config/folderconfiguration.h"
#include "config/foldertype.h"
#include "fs/filesystem.h"
#include "model/records.h"

namespace tw::versioner {
class Versioner;
}  // namespace tw::versioner

namespace tw::model {

// A folder's state; any other value reads as "unknown".
enum class folderState : int { idle = 0, scanning = 1, syncing = 2, error = 3 };
// "idle", "scanning", "syncing", "error", or "unknown".
std::string_view String(folderState s);

// What getState reports: the state, when it last changed (zero time before
// the first change) and the last recorded folder error.
struct folderStateInfo {
  folderState state = folderState::idle;
  base::Time changed;
  base::Error err;
};

// A folder runner. Serve runs the folder's scan and pull loop until Stop;
// Stop only signals and returns at once. Every other operation may be
// called from any of the model's tasks.
class service : public base::Service {
 public:
  // Moves the named file to the head of the pull queue (no effect where
  // there is none).
  virtual void BringToFront(const std::string& name) = 0;
  // The folder's first health error (path, marker, free space), also
  // recorded as the folder's error (none clears it).
  virtual base::Error CheckHealth() = 0;
  // Sets the time of the next timed scan; waits until the loop takes it.
  virtual void DelayScan(base::Duration d) = 0;
  // Restarts the change watch when there is one, so it follows new ignore
  // patterns. Never blocks.
  virtual void IgnoresUpdated() = 0;
  // The names being pulled now and those queued, copied.
  virtual JobLists Jobs() = 0;
  // The failures of the last pull.
  virtual std::vector<FileError> PullErrors() = 0;
  // Waits for the initial scan, then scans the sub-paths (all of the folder
  // when empty) on the loop and returns that scan's error. Never from the
  // loop's own thread.
  virtual base::Error Scan(const std::vector<std::string>& subdirs) = 0;
  // Asks for a pull soon. Never blocks: a request that finds one pending is
  // dropped, so the model may call it under its locks and from any thread.
  virtual void SchedulePull() = 0;
  // The change watch's error; "Watcher not started" until a watch runs.
  virtual base::Error WatchError() = 0;
  virtual folderStateInfo getState() = 0;
  // Records the error (none clears it) and sets the state to error or idle.
  virtual void setError(const base::Error& err) = 0;
  // Changes the state and posts "StateChanged"; error is refused ("must use
  // setError").
  virtual void setState(folderState s) = 0;
};

class FolderModel;

// Builds a runner that is not yet started, from the model (which outlives
// the runner's use of it), the folder's configuration, its versioner (null
// for none) and the folder's modification-time filesystem.
using folderFactory = std::function<std::shared_ptr<service>(
    FolderModel& model, const config::FolderConfiguration& cfg,
    std::shared_ptr<versioner::Versioner> ver, std::shared_ptr<fs::Filesystem> fs)>;

// Runner factories by folder type.
using folderFactories = std::map<config::FolderType, folderFactory>;

// The runner kinds of the program: send-receive, send-only and receive-only
// by their folder types. Built on first use, never changed.
const folderFactories& DefaultFolderFactories();

}  // namespace tw::model

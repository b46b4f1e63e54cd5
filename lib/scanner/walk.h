// The folder walker: one scan of a folder, or of some sub-paths of it, turned
// into a queue of file records for every directory, symbolic link and
// regular file that is new or changed against the local index, regular files
// hashed by a pool of hashers. Temporary names, the internal ".tarnwick"
// directory, names that are not valid UTF-8 and ignored entries are passed
// over; deletions are not reported. The model fills a Config per scan and
// calls Walk; the returned Walker owns every thread of the scan. A Walker is
// used by one thread; the borrowed objects in Config are shared pointers or
// must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "fs/filesystem.h"
#include "ignore/ignore.h"
#include "protocol/bep.h"

namespace tw::events {
class Logger;
}  // namespace tw::events

namespace tw::scanner {

// The local index's view of the folder, as the walker asks it.
class CurrentFiler {
 public:
  virtual ~CurrentFiler() = default;
  // The local device's current record of the folder-relative name, if any.
  // Called from the walk thread.
  virtual std::optional<protocol::FileInfo> CurrentFile(const std::string& name) = 0;
};

// The settings of one walk.
struct Config {
  // The folder's ID, named in progress log lines and events only.
  std::string Folder;
  // Folder-relative paths to walk, each with everything below it; empty:
  // the whole folder.
  std::vector<std::string> Subs;
  // The folder's compiled ignore patterns; null: nothing is ignored.
  std::shared_ptr<ignore::Matcher> Matcher;
  // Temporary files older than this (by modification time) are deleted.
  base::Duration TempLifetime;
  // Null: every entry counts as new.
  std::shared_ptr<scanner::CurrentFiler> CurrentFiler;
  // Required.
  std::shared_ptr<fs::Filesystem> Filesystem;
  // Permission bits are neither compared nor meaningful.
  bool IgnorePerms = false;
  // Names not in Unicode NFC are renamed on disk instead of skipped.
  bool AutoNormalize = false;
  // Hasher threads; fewer than 1 count as 1.
  int Hashers = 1;
  // This device: last modifier and version counter of every record made.
  protocol::ShortID ShortID;
  // Seconds between progress events; 0 means 2, below 0 no progress
  // reporting (and no list of files held in memory).
  int ProgressTickIntervalS = 0;
  // Block size chosen by file size instead of always 128 KiB.
  bool UseLargeBlocks = false;
  // Time source and event bus; null: the real clock and the process's bus.
  base::Clock* Clock = nullptr;
  events::Logger* Events = nullptr;
};

// The receiving end of a walk. Records travel between threads in small
// groups (one thread wake-up for many records) and are handed out here one
// at a time. Used by the walker's receiving thread only.
class RecordGroups;
class RecordQueue {
 public:
  // walkCtx is the walk's own context: once it is done, nothing more is
  // handed out.
  RecordQueue(std::shared_ptr<RecordGroups> groups, base::Context walkCtx)
      : groups_(std::move(groups)), walkCtx_(std::move(walkCtx)) {}
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // The next record, waiting for one. ErrChanClosed when the walk and all
  // hashing are over and every record was handed out, or the walk was
  // cancelled; ctx's error when ctx ends first.
  base::Result<protocol::FileInfo> Recv(const base::Context& ctx = {});

 private:
  const std::shared_ptr<RecordGroups> groups_;
  const base::Context walkCtx_;
  std::vector<protocol::FileInfo> group_;
  size_t next_ = 0;  // the first record of group_ not yet handed out
};

// One running walk. Records come out of C() until it reports closed, which
// happens when the walk and all hashing are over, also after cancellation;
// walk errors are logged at debug level and passed over. The receiver must
// keep receiving until then or cancel the context. Destroying a Walker
// cancels what still runs and waits for its threads.
class Walker {
 public:
  struct State;
  explicit Walker(std::unique_ptr<State> s);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  RecordQueue& C();

 private:
  std::unique_ptr<State> s_;
};

// Starts a walk under ctx and returns at once. A Config without Filesystem
// is a programming error and ends the process ("no filesystem specified").
std::unique_ptr<Walker> Walk(const base::Context& ctx, Config cfg);

}  // namespace tw::scanner

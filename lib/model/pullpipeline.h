// pullPipeline: how a pull iteration brings each needed regular file's
// content into its temporary file, up to the finisher. handleFile plans a
// file (adopt an identical file already on disk, only fix its metadata, or
// plan a download that reuses a temporary file from an earlier attempt);
// copierRoutine takes each planned block from local data (blocks of zeroes,
// the file's old content through the weak-hash finder, any local file the
// block map knows); pullerRoutine fetches the rest from the least busy peer,
// verified, under the folder's limit on bytes in flight.
//
// A send-receive or receive-only runner owns one for its life. It borrows
// the model, the runner's job queue, pull error table and generator, which
// must outlive it. handleFile runs on the iteration's own thread; each
// routine on a thread the iteration starts for it. The stages pass work over
// the iteration's queues, each with a little room: the iteration closes the
// copy queue after the need walk, the pull queue once every copier
// returned, the finish queue once the puller returned.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/folderconfiguration.h"
#include "foldersecret/secret.h"
#include "fs/filesystem.h"
#include "model/dbupdater.h"
#include "model/deviceactivity.h"
#include "model/errors.h"
#include "model/foldermodel.h"
#include "model/pullerrors.h"
#include "model/queue.h"
#include "model/records.h"
#include "model/sharedpullerstate.h"
#include "protocol/bep.h"
#include "rand/pseudo.h"

namespace tw::model {

class byteSemaphore;

// The queues of one pull iteration.
using copyQueue = base::Chan<copyBlocksState>;
using pullQueue = base::Chan<pullBlockState>;
using finishQueue = base::Chan<std::shared_ptr<sharedPullerState>>;
using dbUpdateQueue = base::Chan<dbUpdateJob>;

// Room in the finish and database-update queues of an iteration: the
// fetches and the finisher go on with the next file while the receiver is
// busy rather than meeting it for every single one.
inline constexpr size_t kFinishQueueCap = 64;
inline constexpr size_t kDbUpdateQueueCap = 512;
// Room in the copy and pull queues. A value put into room wakes one waiting
// receiver, where a hand-over wakes every one, and the pull queue has one
// per fetch thread. The room is small, so the planner and the copiers still
// wait for the stages behind them.
inline constexpr size_t kCopyQueueCap = 8;
inline constexpr size_t kPullQueueCap = 64;

// "insufficient space"
extern const base::Error errInsufficientSpace;

// PullerMaxPendingKiB as the runner uses it: 0 stands for the default, and
// no value is below the largest block size, so that any block is admitted.
inline constexpr int kDefaultPullerMaxPendingKiB = 32768;
inline constexpr int kMinPullerMaxPendingKiB = 16384;
int effectivePullerMaxPendingKiB(int configured);

// Fetches in flight at once per iteration, at most: the iteration's fetch
// threads. The pending-bytes limit decides below it (32768 KiB admit 256
// blocks of 128 KiB); larger limits gain nothing beyond it.
inline constexpr size_t kMaxFetchTasks = 256;

class pullPipeline {
 public:
  struct Params {
    FolderModel& model;
    // The runner's copy of the folder's configuration.
    config::FolderConfiguration cfg;
    std::shared_ptr<fs::Filesystem> fs;
    // The folder's cancellation: ends hashing and the wait for peers.
    base::Context ctx;
    jobQueue& queue;
    pullErrorTable& errors;
    rand::PseudoRandom& rng;
    // The runner's text form, at the start of debug lines.
    std::string runner;
    // The folder in log lines: its ID, a secret folder's hash.
    std::string logID;
    // The folder's secret when its ID is one: merged versions are signed
    // with it (mergeVersion).
    foldersecret::SecretKey secret = nullptr;
    // Requests in flight per device; the process's by default.
    deviceActivity& activity = model::activity();
  };

  explicit pullPipeline(Params p);
  pullPipeline(const pullPipeline&) = delete;
  pullPipeline& operator=(const pullPipeline&) = delete;

  // Plans one needed file: sends at most one copyBlocksState on copyChan or
  // one job on dbUpdateChan, never anything on the finish queue (which the
  // signature carries for the stages' symmetry). A record whose block list
  // is unusable, a failed metadata change and too little disk space become
  // pull errors; the file then leaves the job queue's in-progress list and
  // stays needed. Waits while the receivers are busy.
  void handleFile(protocol::FileInfo file, copyQueue& copyChan, finishQueue& finishChan,
                  dbUpdateQueue& dbUpdateChan);
  // Applies the record's permissions (unless ignored) and modification time
  // to the file in place. The record to store, whose version absorbs the
  // current local record's (mergeVersion, which keeps a secret folder's
  // record signed); a failed Chmod is recorded as "shortcut chmod".
  base::Result<protocol::FileInfo> shortcutFile(protocol::FileInfo file);

  // Takes planned files until the copy queue is closed and empty. A state
  // goes on the finish queue once its unfound blocks went to the pull
  // queue, when it is complete or failed by then; otherwise the fetch of
  // its last block sends it.
  void copierRoutine(copyQueue& in, pullQueue& pullChan, finishQueue& out);

  // Fetches blocks until the pull queue is closed and empty and every fetch
  // it started has ended, with PullerMaxPendingKiB of blocks in flight at
  // most.
  void pullerRoutine(pullQueue& in, finishQueue& out);
  // The same under a given semaphore (tests watch it).
  void pullerRoutine(byteSemaphore& sem, pullQueue& in, finishQueue& out);
  // Fetches one block from the least busy of its sources, trying the next
  // on an error or a wrong hash, and writes it; sends the state on out once.
  void pullBlock(pullBlockState s, finishQueue& out);

 private:
  struct folderSnapshot;
  // Whether the file on disk is the regular file the (live) local record
  // describes, so that only its metadata needs to change. An edit no scan
  // has seen yet must not get the peer's metadata: the download planned
  // instead meets the finisher's check, which has it scanned.
  bool unchangedOnDisk(const protocol::FileInfo& cur);
  // The copier's work on one file; false when it stopped on a failure.
  void copyBlocks(const copyBlocksState& cs, std::vector<uint8_t>& buf, pullQueue& pullChan);
  void postItem(bool finished, const std::string& name, const std::string& action,
                const base::Error& err);

  // Set at construction.
  FolderModel& model_;
  const config::FolderConfiguration cfg_;
  const std::shared_ptr<fs::Filesystem> fs_;
  const base::Context ctx_;
  jobQueue& queue_;
  pullErrorTable& errors_;
  rand::PseudoRandom& rng_;
  const std::string runner_;
  const std::string logID_;
  const foldersecret::SecretKey secret_;
  deviceActivity& activity_;
};

// What target holds of source: the target blocks whose hash equals the
// source block at the same index (have) and all others (need). An empty
// target gives two empty lists; an empty source needs all of the target.
struct blockDiffResult {
  std::vector<protocol::BlockInfo> have;
  std::vector<protocol::BlockInfo> need;
};
blockDiffResult blockDiff(std::span<const protocol::BlockInfo> source,
                          std::span<const protocol::BlockInfo> target);

// Each block's offset becomes the sum of the sizes before it.
void populateOffsets(std::vector<protocol::BlockInfo>& blocks);

// Whether a peer's record carries a block list the pipeline can work with:
// every block of 1 to 16777216 bytes with a 32-byte hash, the sizes adding
// up to the record's size; an empty file has no block or one of size 0. The
// error names the fault.
base::Error checkBlockList(const protocol::FileInfo& file);

// Why what is on disk (as Lstat saw it) is not what the local record cur
// describes: its type, and for a regular file its size and modification
// time (to the nanosecond), and for a file or directory its permission bits
// unless ignored. The finisher's debug text, or null when it is the same.
const char* changedSinceRecord(const fs::FileInfo& onDisk, const protocol::FileInfo& cur,
                               bool ignorePerms);

// None when buf is the block: its length, then its SHA-256.
base::Error verifyBuffer(std::span<const uint8_t> buf, const protocol::BlockInfo& block);

// The list without the first entry equal to a (its place taken by the
// last entry); unchanged when there is none.
std::vector<Availability> removeAvailability(std::vector<Availability> list, const Availability& a);

}  // namespace tw::model

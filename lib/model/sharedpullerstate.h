// sharedPullerState: one regular file being pulled into its temporary file.
// The planner makes it; one copier, any number of block fetches and the
// finisher use it at once, and the progress emitter reads it, all holding it
// by shared_ptr. It owns the open temporary file, counts the blocks by how
// they were obtained, keeps the first failure and decides when the file may
// be finished. Fields set at construction are read without the lock; the
// rest, and every write into the temporary file, go through the state's own
// lock. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "fs/filesystem.h"
#include "model/pullerstate.h"
#include "protocol/bep.h"
#include "sync/sync.h"

namespace tw::model {

class sharedPullerState;

// Writes into a state's temporary file under the state's write lock, so the
// blocks of one file land one after the other and progress readers wait
// during a write. Borrows the state, which its holder keeps alive.
class lockedWriterAt {
 public:
  explicit lockedWriterAt(sharedPullerState& state) : state_(&state) {}

  // Writes all of buf at off. Once the state's final close has run, fails
  // with errTempFileClosed instead of reaching a closed file.
  base::Error WriteAt(std::span<const uint8_t> buf, int64_t off) const;

 private:
  sharedPullerState* state_;
};

// "temporary file already closed"
extern const base::Error errTempFileClosed;

class sharedPullerState final : public PullerState {
 public:
  // What the planner knows when it makes the state.
  struct Params {
    protocol::FileInfo file;  // the version being pulled, offsets recomputed
    std::shared_ptr<fs::Filesystem> fs;
    std::string folder;
    std::string tempName;  // TempName of the file's name
    // Indexes of the blocks a temporary file of an earlier attempt already
    // holds at the right place.
    std::vector<int32_t> reused;
    // How many of the file's blocks are still to be copied or fetched.
    int64_t blocksToObtain = 0;
    bool ignorePerms = false;
    std::optional<protocol::FileInfo> curFile;  // the local record when planned
    bool sparse = true;
  };

  // The clock gives every time the state records; it outlives the state.
  sharedPullerState(base::Clock& clock, Params p);
  ~sharedPullerState() override;
  sharedPullerState(const sharedPullerState&) = delete;
  sharedPullerState& operator=(const sharedPullerState&) = delete;

  // ---- Set at construction ----

  // Fixed for the state's life: the progress emitter reads it while the
  // state is registered, so a finisher that merges versions does so on its
  // own copy.
  const protocol::FileInfo& file() const { return file_; }
  fs::Filesystem& fs() const { return *fs_; }
  const std::string& folder() const { return folder_; }
  const std::string& tempName() const { return tempName_; }
  const std::string& realName() const { return file_.Name; }
  int64_t reused() const { return reused_; }
  bool ignorePerms() const { return ignorePerms_; }
  bool hasCurFile() const { return curFile_.has_value(); }
  const std::optional<protocol::FileInfo>& curFile() const { return curFile_; }
  bool sparse() const { return sparse_; }

  // ---- The temporary file ----

  // Opens or creates the temporary file on first use (the recorded failure
  // once there is one) and returns a writer over it. A failure here is
  // recorded with the context "dst stat dir", "dst create chmod", "dst
  // create" or "dst truncate".
  base::Result<lockedWriterAt> tempFile();
  // When the file is complete or has failed, and only on the first such
  // call, syncs and closes the temporary file and returns true and the
  // recorded failure (a failing sync or close becomes it). Otherwise false
  // and none; the file stays open while blocks are outstanding.
  std::pair<bool, base::Error> finalClose();
  // Called by the stage that brought the file's last block: once the file
  // is complete, syncs and closes the temporary file on that stage's
  // thread, outside the state's lock, so the syncs of many files run at
  // once instead of one after the other in the finisher. A failing sync or
  // close becomes the recorded failure. Nothing for a file that still
  // misses blocks, failed, or was synced already; finalClose waits for a
  // sync under way, so no file is renamed before its data is durable.
  // Whether the file is complete or failed by the time it returns, so that
  // finalClose acts on it (or has).
  bool syncIfComplete();

  // ---- Failures ----

  // Records "<context>: <cause>" unless a failure is recorded already (or
  // err is none).
  void fail(std::string_view context, const base::Error& err);
  base::Error failed() const;

  // ---- Counters ----

  // A block is present in the temporary file, copied or found locally.
  void copyDone(const protocol::BlockInfo& block);
  // How copyDone's block was found: in the file's own old content, at its
  // own offset or shifted.
  void copiedFromOrigin();
  void copiedFromOriginShifted();
  // A block goes to the network fetch instead of being copied.
  void pullStarted();
  // A fetched block is present in the temporary file.
  void pullDone(const protocol::BlockInfo& block);

  // The counters as the finisher adds them to the block statistics.
  struct Counts {
    int64_t reused = 0;
    int64_t copyTotal = 0;
    int64_t pullTotal = 0;
    int64_t copyOrigin = 0;
    int64_t copyOriginShifted = 0;
  };
  Counts counts() const;

  // ---- PullerState ----

  const std::string& Folder() const override { return folder_; }
  const protocol::FileInfo& File() const override { return file_; }
  base::Time Created() const override { return created_; }
  std::vector<int32_t> Available() const override;
  base::Time AvailableUpdated() const override;
  pullerProgress Progress() const override;
  base::Time Updated() const override;

 private:
  friend class lockedWriterAt;

  void failLocked(std::string_view context, const base::Error& err);
  // The outcome of syncing and closing the temporary file: a failure of
  // either becomes the recorded one (if none is) and marks the file unsure.
  void closedLocked(const base::Error& serr, const base::Error& cerr);
  // Removes the temporary file; a failure only gives a debug line.
  void removeTemp();
  int32_t blockIndex(const protocol::BlockInfo& block) const;
  // Opens the temporary file once the parent is known to be usable.
  base::Error openLocked();

  // Set at construction.
  base::Clock& clock_;
  const protocol::FileInfo file_;
  const std::shared_ptr<fs::Filesystem> fs_;
  const std::string folder_;
  const std::string tempName_;
  const int64_t reused_;
  const bool ignorePerms_;
  const std::optional<protocol::FileInfo> curFile_;
  const bool sparse_;
  const base::Time created_;

  // Guarded by mut_ (every write into fd_ too).
  mutable sync::RWMutex mut_;
  base::Error err_;
  std::unique_ptr<fs::File> fd_;
  int64_t copyTotal_ = 0;
  int64_t pullTotal_ = 0;
  int64_t copyOrigin_ = 0;
  int64_t copyOriginShifted_ = 0;
  int64_t copyNeeded_ = 0;
  int64_t pullNeeded_ = 0;
  base::Time updated_;
  bool closed_ = false;
  // The temporary file was synced and closed by syncIfComplete, or is
  // being so (syncing_); its descriptor is gone from fd_ either way.
  bool synced_ = false;
  bool syncing_ = false;
  // A sync or close of the temporary file failed: what it holds may never
  // reach the disk, so it is removed instead of kept for the next attempt.
  bool unsure_ = false;
  std::condition_variable_any syncDone_;
  std::vector<int32_t> available_;
  base::Time availableUpdated_;
};

// The copier's work for one file: the blocks to obtain, in the planner's
// shuffled order, and how many of the file's blocks the local version
// already holds at the same index.
struct copyBlocksState {
  std::shared_ptr<sharedPullerState> state;
  std::vector<protocol::BlockInfo> blocks;
  int64_t have = 0;
};

// The puller's work: one block of one file to fetch from a peer.
struct pullBlockState {
  std::shared_ptr<sharedPullerState> state;
  protocol::BlockInfo block;
};

}  // namespace tw::model

// The pool of hasher threads of one scan: it takes file records without
// blocks from an input queue, hashes each file with HashFile (weak hashes
// always on; small files taken in groups are read in batches, with the
// same result) and hands the complete record to an output queue, one at a
// time or in groups. Internal to lib/scanner and its tests. Owned by the
// walk that made it; borrows the Counter, which must outlive it. Not
// copyable; construct and destroy on one thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "fs/basicfs.h"
#include "fs/filesystem.h"
#include "protocol/bep.h"
#include "scanner/blocks.h"
#include "sync/sync.h"

namespace tw::scanner {

using FileQueue = base::Chan<protocol::FileInfo>;
// Files to hash, a few at a time: one thread wake-up for several files.
using FileGroupQueue = base::Chan<std::vector<protocol::FileInfo>>;
using Signal = base::Chan<base::Unit>;

// Records on their way to a walk's receiver, in groups: one hand-over, and
// so one thread wake-up, carries many small files instead of one each. It
// also counts the records sent that the receiver has not yet handed out,
// so that a sender can wait until the receiver has them all (as it did when
// each record was a hand-over of its own). Safe from any thread.
class RecordGroups final : public base::Waitable {
 public:
  explicit RecordGroups(size_t capacity) : chan_(capacity) {}

  base::Error Send(std::vector<protocol::FileInfo> group, const base::Context& ctx) {
    const auto n = static_cast<int64_t>(group.size());
    pending_.fetch_add(n, std::memory_order_acq_rel);
    auto err = chan_.Send(std::move(group), ctx);
    if (err) Taken(n);
    return err;
  }
  base::Result<std::vector<protocol::FileInfo>> Recv(const base::Context& ctx) {
    return chan_.Recv(ctx);
  }
  void Close() { chan_.Close(); }
  bool Closed() { return chan_.Closed(); }
  // The receiver has handed out n records (or dropped them).
  void Taken(int64_t n) {
    if (pending_.fetch_sub(n, std::memory_order_acq_rel) == n) NotifyWakers();
  }
  // A Select case that completes once every record sent was taken.
  base::Case OnAllTaken() {
    return base::Case{this, base::CaseRole::kNone, this, nullptr, nullptr, &allTaken};
  }

 private:
  static bool allTaken(void* self, void*, void*) {
    return static_cast<RecordGroups*>(self)->pending_.load(std::memory_order_acquire) == 0;
  }

  base::Chan<std::vector<protocol::FileInfo>> chan_;
  std::atomic<int64_t> pending_{0};
};

// A group is handed on at this many records, or at this many blocks (which
// bounds its memory whatever the file sizes), and whenever its hasher has
// nothing more to hash at once, so that no record waits on later work.
inline constexpr size_t kGroupRecords = 64;
inline constexpr size_t kGroupBlocks = 4096;
// While records are held back, the hashers go on hashing until they hold
// this many blocks between them (a few MiB; each an equal share, at least
// kHoldBlocksMin), then wait.
inline constexpr size_t kHoldBlocks = 32768;
inline constexpr size_t kHoldBlocksMin = 1024;

// Hashes small files many at a time, each as HashFile would (weak hashes
// on), reading them in one batch from the disk: a file of a few KiB costs
// more in system calls than in hashing. One per thread; keeps its buffers
// between calls.
class smallFileHasher {
 public:
  // Files up to this size go in a batch: one copy buffer's worth.
  static constexpr int64_t kMaxSize = 32768;

  // disk may be none: then every file is left to HashFile.
  explicit smallFileHasher(fs::BasicFilesystem* disk) : disk_(disk) {}
  // Sets the blocks of each file of `files` (regular files, with the size
  // and modification time the walk saw) that it hashed, and marks it in
  // `hashed`, resized to match. The rest are HashFile's: larger files, and
  // any whose read did not go through cleanly (it failed, or the file
  // changed since the walk), so that HashFile reports what went wrong.
  void Hash(const base::Context& ctx, std::span<protocol::FileInfo> files, Counter* counter,
            std::vector<uint8_t>& hashed);

 private:
  fs::BasicFilesystem* disk_;  // none once batches proved unavailable
  std::vector<uint8_t> buf_;
  std::vector<fs::BasicFilesystem::SmallRead> reads_;
  std::vector<size_t> index_;  // each read's file
};

class parallelHasher {
 public:
  // Starts `workers` hasher threads (fewer than 1 count as 1) and a closing
  // thread, and returns at once. A hasher ends when inbox is closed and
  // drained or ctx is done. Once every hasher has ended, the closing thread
  // runs beforeClose (when given: a wait for other senders into outbox),
  // then closes done (when given) and outbox, so nothing is ever sent into a
  // closed outbox. Records that fail to hash are logged at debug level and
  // dropped. counter may be null.
  parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs, int workers,
                 std::shared_ptr<FileQueue> outbox, std::shared_ptr<FileQueue> inbox,
                 Counter* counter, std::shared_ptr<Signal> done,
                 std::function<void()> beforeClose = {});
  // As above, taking and handing the records over in groups. done is closed
  // only once the receiver has taken every record. With holdUntil, hashed
  // records are held back until it is closed, so that nothing reaches the
  // receiver before what other senders sent ahead of that.
  parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs, int workers,
                 std::shared_ptr<RecordGroups> outbox, std::shared_ptr<FileGroupQueue> inbox,
                 Counter* counter, std::shared_ptr<Signal> done,
                 std::function<void()> beforeClose = {}, std::shared_ptr<Signal> holdUntil = {});
  // Cancels what still runs and waits for every thread.
  ~parallelHasher();
  parallelHasher(const parallelHasher&) = delete;
  parallelHasher& operator=(const parallelHasher&) = delete;

 private:
  // One of outbox and groupOutbox, and one of inbox and groupInbox, is set.
  parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs, int workers,
                 std::shared_ptr<FileQueue> outbox, std::shared_ptr<RecordGroups> groupOutbox,
                 std::shared_ptr<FileQueue> inbox, std::shared_ptr<FileGroupQueue> groupInbox,
                 Counter* counter, std::shared_ptr<Signal> done, std::function<void()> beforeClose,
                 std::shared_ptr<Signal> holdUntil);
  void hashFiles();
  // What a hasher took of the inbox and has not yet hashed.
  struct taken {
    std::vector<protocol::FileInfo> files;  // the rest of the last groups taken
    std::vector<uint8_t> hashed;            // files hashed already, in a batch
    size_t next = 0;
    smallFileHasher small;
  };
  // The next record to hash, taken from the inbox now or, with wait, once
  // one comes; nothing when there is none now, or (with wait) the inbox is
  // closed and drained or the pool cancelled. hashed tells that its blocks
  // are set already.
  std::optional<protocol::FileInfo> nextFile(taken& t, bool wait, bool& hashed);
  // Groups just taken: topped up with those waiting, up to a batch, and
  // their small files hashed at once.
  void takeGroups(taken& t, std::vector<protocol::FileInfo> group);
  // Hands the group on and empties it; an error ends the hasher.
  base::Error handOn(std::vector<protocol::FileInfo>& group);
  // Waits until records may leave, then hands on the held ones in groups
  // bounded by blocks only: they are all ready at once, and each hand-over
  // wakes the hashers waiting to send, so fewer and larger ones let the
  // receiver take them sooner. An error ends the hasher.
  base::Error release(std::vector<protocol::FileInfo>& held);
  void closeWhenDone();

  // Set at construction.
  base::Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<fs::Filesystem> fs_;
  fs::BasicFilesystem* disk_;                   // what fs_ reads from, if anything
  std::shared_ptr<FileQueue> outbox_;           // one of these two is set
  std::shared_ptr<RecordGroups> groupOutbox_;   //
  std::shared_ptr<FileQueue> inbox_;            // one of these two is set
  std::shared_ptr<FileGroupQueue> groupInbox_;  //
  Counter* counter_;
  std::shared_ptr<Signal> done_;
  std::function<void()> beforeClose_;
  std::shared_ptr<Signal> holdUntil_;
  size_t holdBlocks_ = kHoldBlocks;  // what one hasher may hold
  sync::WaitGroup running_;          // hashers not yet ended

  // Declared last: the threads stop before the state above goes.
  std::vector<std::jthread> workers_;
  std::jthread closer_;
};

}  // namespace tw::scanner

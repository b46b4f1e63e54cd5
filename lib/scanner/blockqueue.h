// The pool of hasher threads of one scan: it takes file records without
// blocks from an input queue, hashes each file with HashFile (weak hashes
// always on) and hands the complete record to an output queue. Internal to
// lib/scanner and its tests. Owned by the walk that made it; borrows the
// Counter, which must outlive it. Not copyable; construct and destroy on one
// thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "fs/filesystem.h"
#include "protocol/bep.h"
#include "scanner/blocks.h"
#include "sync/sync.h"

namespace tw::scanner {

using FileQueue = base::Chan<protocol::FileInfo>;
using Signal = base::Chan<base::Unit>;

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
  // Cancels what still runs and waits for every thread.
  ~parallelHasher();
  parallelHasher(const parallelHasher&) = delete;
  parallelHasher& operator=(const parallelHasher&) = delete;

 private:
  void hashFiles();
  void closeWhenDone();

  // Set at construction.
  base::Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<fs::Filesystem> fs_;
  std::shared_ptr<FileQueue> outbox_;
  std::shared_ptr<FileQueue> inbox_;
  Counter* counter_;
  std::shared_ptr<Signal> done_;
  std::function<void()> beforeClose_;
  sync::WaitGroup running_;  // hashers not yet ended

  // Declared last: the threads stop before the state above goes.
  std::vector<std::jthread> workers_;
  std::jthread closer_;
};

}  // namespace tw::scanner

// The puller: blocks no local copy had, fetched from peers on a bounded
// pool under the pending-bytes limit, each from the least busy device that
// can serve it, verified before it is written.
#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/taskpool.h"
#include "model/bytesemaphore.h"
#include "model/debug.h"
#include "model/pullpipeline.h"
#include "protocol/bufferpool.h"

namespace tw::model {
namespace {

// The smallest block size: the most blocks a limit can admit at once.
constexpr int64_t kMinBlockSize = protocol::BlockSizes.front();

size_t fetchWorkers(int64_t maxBytes) {
  return static_cast<size_t>(
      std::clamp<int64_t>(maxBytes / kMinBlockSize, 1, static_cast<int64_t>(kMaxFetchTasks)));
}

}  // namespace

std::vector<Availability> removeAvailability(std::vector<Availability> list,
                                             const Availability& a) {
  auto it = std::find(list.begin(), list.end(), a);
  if (it == list.end()) return list;
  *it = list.back();
  list.pop_back();
  return list;
}

void pullPipeline::pullerRoutine(pullQueue& in, finishQueue& out) {
  byteSemaphore sem(int64_t{effectivePullerMaxPendingKiB(cfg_.PullerMaxPendingKiB)} * 1024);
  pullerRoutine(sem, in, out);
}

void pullPipeline::pullerRoutine(byteSemaphore& sem, pullQueue& in, finishQueue& out) {
  // Made at the first block to fetch, so an iteration that fetches nothing
  // starts no thread; stopped (and waited for) at the end.
  std::unique_ptr<base::TaskPool> pool;
  for (;;) {
    auto next = in.Recv();
    if (!next) break;  // closed and drained
    if (next->state->failed()) {
      // Nothing is requested for a file that already failed.
      (void)out.Send(std::move(next->state));
      continue;
    }
    const int64_t n = next->block.Size;
    sem.take(n);
    if (!pool) pool = std::make_unique<base::TaskPool>(fetchWorkers(sem.max()), 0);
    auto err = pool->Submit([this, &sem, &out, n, s = std::move(*next)]() mutable {
      pullBlock(std::move(s), out);
      sem.give(n);
    });
    // The pool only refuses after Stop, which comes below.
    if (err) base::Bug("puller: fetch pool refused a block: " + err.Text());
  }
  if (pool) pool->Stop();
}

void pullPipeline::pullBlock(pullBlockState s, finishQueue& out) {
  sharedPullerState& state = *s.state;
  const protocol::FileInfo& file = state.file();
  const protocol::BlockInfo& block = s.block;
  auto writer = state.tempFile();
  if (!writer) {
    (void)out.Send(std::move(s.state));
    return;
  }

  std::vector<Availability> candidates = model_.Availability(cfg_.ID, file, block);
  for (;;) {
    // A stopped folder asks no further peer.
    if (ctx_.Done()) {
      state.fail("pull", ctx_.Err());
      break;
    }
    auto chosen = activity_.leastBusy(candidates);
    if (!chosen) {
      state.fail("pull", errNoDevice);
      break;
    }
    candidates = removeAvailability(std::move(candidates), *chosen);

    activity_.use(*chosen);
    auto data = model_.requestGlobal(ctx_, chosen->ID, cfg_.ID, file.Name, block.Offset, block.Size,
                                     block.Hash, block.WeakHash, chosen->FromTemporary);
    activity_.done(*chosen);
    if (!data) {
      l().Debugln("request:", logID_, file.Name, block.Offset, block.Size,
                  "returned error:", data.error());
      continue;
    }
    if (verifyBuffer(*data, block)) {
      l().Debugln("request:", logID_, file.Name, block.Offset, block.Size, "hash mismatch");
      protocol::pool().put(std::move(*data));
      continue;
    }
    auto err = writer->WriteAt(*data, block.Offset);
    // The connection reads blocks into buffers of this pool: giving it back
    // here, on whichever thread stored it, lets the next block reuse it.
    protocol::pool().put(std::move(*data));
    if (err) {
      state.fail("save", err);
    } else {
      state.pullDone(block);
    }
    break;
  }
  // The fetch that brought the last block syncs the file on its own thread.
  state.syncIfComplete();
  (void)out.Send(std::move(s.state));
}

}  // namespace tw::model

// The puller: blocks no local copy had, fetched from peers on a bounded
// pool under the pending-bytes limit, each from the least busy device that
// can serve it, verified before it is written.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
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
  // The fetch tasks take their blocks from the queue themselves, so that a
  // block passes from the copier to the thread that requests it in one
  // hand-over. They start at the first block to fetch: an iteration that
  // fetches nothing starts no thread.
  auto first = in.Recv();
  if (!first) return;
  // Blocks are admitted one after the other, in the order taken: while one
  // waits for room, the others wait behind it.
  std::mutex admission;
  auto fetch = [&](std::optional<pullBlockState> next) {
    for (;;) {
      if (!next) {
        auto r = in.Recv();
        if (!r) return;  // closed and drained
        next = std::move(*r);
      }
      if (next->state->failed()) {
        // Nothing is requested for a file that already failed.
        (void)out.Send(std::move(next->state));
      } else {
        const int64_t n = next->block.Size;
        {
          std::lock_guard lk(admission);
          sem.take(n);
        }
        pullBlock(std::move(*next), out);
        sem.give(n);
      }
      next.reset();
    }
  };
  std::vector<std::thread> others;
  const size_t workers = fetchWorkers(sem.max());
  others.reserve(workers - 1);
  for (size_t i = 1; i < workers; i++) others.emplace_back(fetch, std::nullopt);
  fetch(std::move(*first));
  for (auto& t : others) t.join();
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

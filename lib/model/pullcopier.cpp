// The copier: each planned block from local data, cheapest source first
// (nothing for zeroes in a fresh file, the file's own old content through
// the weak-hash finder, any local file the block map knows); the rest goes
// to the puller.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/format.h"
#include "db/blockmap.h"
#include "model/debug.h"
#include "model/progressemitter.h"
#include "model/pullpipeline.h"
#include "sha256/sha256.h"
#include "weakhash/weakhash.h"

namespace tw::model {
namespace {

// A copier's block buffer at the start; it grows for larger blocks only.
constexpr size_t kCopierBufferSize = 131072;

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) fmt::format_to(std::back_inserter(s), "{:02x}", c);
  return s;
}

}  // namespace

base::Error verifyBuffer(std::span<const uint8_t> buf, const protocol::BlockInfo& block) {
  if (static_cast<int64_t>(buf.size()) != block.Size) {
    return base::NewError(fmt::format("length mismatch {} != {}", buf.size(), block.Size));
  }
  const sha256::Digest d = sha256::Sum256(buf);
  if (!std::equal(d.begin(), d.end(), block.Hash.begin(), block.Hash.end())) {
    return base::NewError(fmt::format("hash mismatch {} != {}", hex(d), hex(block.Hash)));
  }
  return {};
}

// Every folder the model holds and its filesystem, for the block map's
// candidates.
struct pullPipeline::folderSnapshot {
  std::vector<std::string> ids;
  std::map<std::string, std::shared_ptr<fs::Filesystem>, std::less<>> fss;
};

void pullPipeline::copierRoutine(copyQueue& in, pullQueue& pullChan, finishQueue& out) {
  std::vector<uint8_t> buf(kCopierBufferSize);
  for (;;) {
    auto next = in.Recv();
    if (!next) return;  // closed and drained
    copyBlocks(*next, buf, pullChan);
    // A file whose blocks were all local is made durable here, beside the
    // other copiers' and the fetches' syncs. One that still waits for
    // fetched blocks goes to the finisher with the last of them: each fetch
    // sends it after its block, so a file that becomes complete or fails
    // always arrives there afterwards, and the finisher is spared an arrival
    // that would only find it incomplete.
    if (next->state->syncIfComplete()) (void)out.Send(std::move(next->state));
  }
}

void pullPipeline::copyBlocks(const copyBlocksState& cs, std::vector<uint8_t>& buf,
                              pullQueue& pullChan) {
  sharedPullerState& state = *cs.state;
  const protocol::FileInfo& file = state.file();
  auto writer = state.tempFile();
  if (!writer) return;  // recorded in the state; the finisher reports it
  model_.progressEmitter().Register(cs.state);

  folderSnapshot snap;
  for (const auto& [id, c] : model_.folderCfgs()) {
    snap.ids.push_back(id);
    snap.fss.emplace(id, c.Filesystem());
  }

  // The weak-hash finder reads the whole current file, worth it only when
  // enough of it changed.
  std::unique_ptr<fs::File> current;
  std::unique_ptr<weakhash::Finder> finder;
  const auto total = static_cast<int64_t>(file.Blocks.size());
  const int64_t changed = total == 0 ? 0 : (total - cs.have) * 100 / total;
  if (changed < cfg_.WeakHashThresholdPct) {
    l().Debugf("{} not weak hashing {}: {}% changed, below the threshold of {}%", runner_,
               file.Name, changed, cfg_.WeakHashThresholdPct);
  } else {
    std::vector<uint32_t> hashes;
    for (const auto& b : cs.blocks) {
      if (b.WeakHash != 0) hashes.push_back(b.WeakHash);
    }
    if (hashes.empty()) {
      l().Debugf("not weak hashing {}. file did not contain any weak hashes", file.Name);
    } else if (auto f = fs_->Open(file.Name)) {
      current = std::move(*f);
      auto made = weakhash::Finder::New(*current, file.BlockSize(), hashes);
      if (made) {
        finder = std::move(*made);
      } else {
        l().Debugln("weak hasher", made.error());
      }
    }
  }

  for (const auto& block : cs.blocks) {
    // A fresh temporary file was cut to its full size and reads as zeroes.
    if (!cfg_.DisableSparseFiles && state.reused() == 0 && block.IsEmpty()) {
      state.copiedFromOrigin();
      state.copyDone(block);
      continue;
    }
    const auto size = static_cast<size_t>(block.Size);
    if (buf.size() < size) buf.assign(size, 0);
    const std::span<uint8_t> b(buf.data(), size);

    bool found = false;
    if (finder) {
      auto hit = finder->Iterate(block.WeakHash, b, [&](int64_t offset) {
        if (verifyBuffer(b, block)) return true;
        if (auto err = writer->WriteAt(b, block.Offset)) state.fail("dst write", err);
        if (offset == block.Offset) {
          state.copiedFromOrigin();
        } else {
          state.copiedFromOriginShifted();
        }
        found = true;
        return false;
      });
      if (!hit) l().Debugln("weak hasher iter", hit.error());
    }

    if (!found) {
      found = model_.finder().Iterate(
          snap.ids, block.Hash, [&](std::string_view folder, std::string_view path, int32_t index) {
            auto it = snap.fss.find(folder);
            if (it == snap.fss.end() || !it->second) return false;
            auto f = it->second->Open(path);
            if (!f) return false;
            auto n = (*f)->ReadAt(b, int64_t{index} * file.BlockSize());
            (void)(*f)->Close();
            if (!n) return false;
            if (auto err = verifyBuffer(b.first(*n), block)) {
              l().Debugln("Finder failed to verify buffer", err);
              return false;
            }
            if (auto err = writer->WriteAt(b, block.Offset)) state.fail("dst write", err);
            if (path == file.Name) state.copiedFromOrigin();
            return true;
          });
    }

    // A failed write ends the work on this file: what is left goes
    // neither to the puller nor into the counts.
    if (state.failed()) break;
    if (found) {
      state.copyDone(block);
    } else {
      state.pullStarted();
      (void)pullChan.Send(pullBlockState{cs.state, block});
    }
  }
  if (current) (void)current->Close();
}

}  // namespace tw::model

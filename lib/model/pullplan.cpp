// File pull planning: adoption of an identical file on disk, the
// metadata-only shortcut, reuse of a temporary file from an earlier attempt,
// the free-space test, and the hand-over to the copiers.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "events/events.h"
#include "model/debug.h"
#include "model/pullpipeline.h"
#include "model/signatures.h"
#include "model/tempname.h"
#include "osutil/osutil.h"
#include "scanner/blocks.h"

namespace tw::model {

const base::Error errInsufficientSpace = base::NewError("insufficient space");

namespace {

constexpr size_t kHashSize = 32;
constexpr int32_t kMaxBlockSize = protocol::BlockSizes.back();

// Hashing a file on disk in blocks of the record's size is how adoption and
// reuse are found. A block size no scanner writes could make that list
// grow with the local file (one entry per byte at size 1), so such records
// skip both and are simply downloaded.
bool isStandardBlockSize(int32_t size) {
  return std::find(protocol::BlockSizes.begin(), protocol::BlockSizes.end(), size) !=
         protocol::BlockSizes.end();
}

}  // namespace

int effectivePullerMaxPendingKiB(int configured) {
  if (configured == 0) configured = kDefaultPullerMaxPendingKiB;
  return std::max(configured, kMinPullerMaxPendingKiB);
}

pullPipeline::pullPipeline(Params p)
    : model_(p.model),
      cfg_(std::move(p.cfg)),
      fs_(std::move(p.fs)),
      ctx_(std::move(p.ctx)),
      queue_(p.queue),
      errors_(p.errors),
      rng_(p.rng),
      runner_(std::move(p.runner)),
      logID_(std::move(p.logID)),
      secret_(std::move(p.secret)),
      activity_(p.activity) {}

blockDiffResult blockDiff(std::span<const protocol::BlockInfo> source,
                          std::span<const protocol::BlockInfo> target) {
  blockDiffResult r;
  if (target.empty()) return r;
  if (source.empty()) {
    r.need.assign(target.begin(), target.end());
    return r;
  }
  for (size_t i = 0; i < target.size(); i++) {
    if (i >= source.size()) {
      r.need.insert(r.need.end(), target.begin() + static_cast<ptrdiff_t>(i), target.end());
      break;
    }
    (target[i].Hash == source[i].Hash ? r.have : r.need).push_back(target[i]);
  }
  return r;
}

void populateOffsets(std::vector<protocol::BlockInfo>& blocks) {
  int64_t offset = 0;
  for (auto& b : blocks) {
    b.Offset = offset;
    offset += b.Size;
  }
}

base::Error checkBlockList(const protocol::FileInfo& file) {
  const auto& blocks = file.Blocks;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i].Hash.size() != kHashSize) {
      return base::NewError(
          fmt::format("invalid block list: block {} has a hash of {} bytes, not {}", i,
                      blocks[i].Hash.size(), kHashSize));
    }
  }
  if (file.Size == 0) {
    // An empty file is cut into one block of nothing, or into none.
    if (blocks.size() > 1 || (blocks.size() == 1 && blocks[0].Size != 0)) {
      return base::NewError(
          fmt::format("invalid block list: an empty file with {} blocks, the first of {} bytes",
                      blocks.size(), blocks[0].Size));
    }
    return {};
  }
  int64_t sum = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i].Size < 1 || blocks[i].Size > kMaxBlockSize) {
      return base::NewError(fmt::format("invalid block list: block {} has {} bytes, not 1 to {}", i,
                                        blocks[i].Size, kMaxBlockSize));
    }
    sum += blocks[i].Size;
  }
  if (sum != file.Size) {
    return base::NewError(
        fmt::format("invalid block list: the blocks hold {} bytes, the file {}", sum, file.Size));
  }
  return {};
}

const char* changedSinceRecord(const fs::FileInfo& onDisk, const protocol::FileInfo& cur,
                               bool ignorePerms) {
  if (onDisk.IsDir() != cur.IsDirectory() || onDisk.IsSymlink() != cur.IsSymlink()) {
    return "file type changed but not rescanned; not finishing:";
  }
  if (onDisk.IsRegular() && (onDisk.ModTime() != cur.ModTime() || onDisk.Size() != cur.Size)) {
    return "file modified but not rescanned; not finishing:";
  }
  if ((onDisk.IsRegular() || onDisk.IsDir()) && !ignorePerms && cur.HasPermissionBits() &&
      (onDisk.Mode() & 0777) != (cur.Permissions & 0777)) {
    return "file permission modified but not rescanned; not finishing:";
  }
  return nullptr;
}

void pullPipeline::postItem(bool finished, const std::string& name, const std::string& action,
                            const base::Error& err) {
  nlohmann::json data = {{"folder", cfg_.ID}, {"item", name}, {"type", "file"}, {"action", action}};
  if (finished) data["error"] = err ? nlohmann::json(err.Text()) : nlohmann::json(nullptr);
  model_.eventBus().Log(finished ? events::kItemFinished : events::kItemStarted, std::move(data));
}

bool pullPipeline::unchangedOnDisk(const protocol::FileInfo& cur) {
  if (cur.IsDeleted() || cur.IsInvalid()) return false;
  auto st = fs_->Lstat(cur.Name);
  if (st && (*st)->IsRegular() && changedSinceRecord(**st, cur, cfg_.IgnorePerms) == nullptr) {
    return true;
  }
  l().Debugln(runner_, "not taking shortcut on", cur.Name, "- not on disk as recorded");
  return false;
}

base::Result<protocol::FileInfo> pullPipeline::shortcutFile(protocol::FileInfo file) {
  if (!cfg_.IgnorePerms && !file.NoPermissions) {
    if (auto err = fs_->Chmod(file.Name, file.Permissions & 0777)) {
      errors_.newError("shortcut chmod", file.Name, err);
      return base::Fail(err);
    }
  }
  (void)fs_->Chtimes(file.Name, file.ModTime(), file.ModTime());
  if (auto cur = model_.CurrentFolderFile(cfg_.ID, file.Name)) {
    mergeVersion(secret_.get(), logID_, file, cur->Version);
  }
  return file;
}

void pullPipeline::handleFile(protocol::FileInfo file, copyQueue& copyChan, finishQueue&,
                              dbUpdateQueue& dbUpdateChan) {
  const std::string name = file.Name;
  // A peer's list decides buffer sizes and what the semaphore admits:
  // nothing is planned on one that does not add up.
  if (auto err = checkBlockList(file)) {
    errors_.newError("pull", name, err);
    queue_.Done(name);
    return;
  }
  const bool hashable = isStandardBlockSize(file.BlockSize());

  // A file that is already on disk with exactly this content but was never
  // scanned is taken over as it is. Only a regular file: hashing a link
  // would read, and Chtimes change, whatever it points to. And only under
  // this very name: on a disk that folds case, another spelling is another
  // item's file (a case-only rename's source, which is deleted next).
  std::optional<protocol::FileInfo> cur = model_.CurrentFolderFile(cfg_.ID, name);
  if (!cur && hashable) {
    if (auto st = fs_->Lstat(name);
        st && (*st)->IsRegular() && osutil::ListedAsWritten(*fs_, name)) {
      auto onDisk = scanner::HashFile(ctx_, *fs_, name, file.BlockSize(), nullptr, false);
      if (onDisk && protocol::BlocksEqual(*onDisk, file.Blocks)) {
        l().Debugf("{} The same file already exists {}", runner_, name);
        (void)fs_->Chtimes(name, file.ModTime(), file.ModTime());
        queue_.Done(name);
        (void)dbUpdateChan.Send({std::move(file), jobHandleFile});
        return;
      }
    }
  }

  const std::vector<protocol::BlockInfo> none;
  const blockDiffResult diff = blockDiff(cur ? cur->Blocks : none, file.Blocks);
  if (cur && diff.need.empty() && unchangedOnDisk(*cur)) {
    l().Debugln(runner_, "taking shortcut on", name);
    postItem(false, name, "metadata", {});
    queue_.Done(name);
    auto stored = shortcutFile(file);
    const base::Error err = stored ? base::Error() : stored.error();
    postItem(true, name, "metadata", err);
    if (err) {
      // Dropped when shortcutFile recorded "shortcut chmod" already.
      errors_.newError("shortcut", name, err);
    } else {
      (void)dbUpdateChan.Send({std::move(*stored), jobShortcutFile});
    }
    return;
  }

  const std::string tempName = TempName(name);
  populateOffsets(file.Blocks);

  // A temporary file left by an earlier attempt keeps the blocks it holds
  // at their own index.
  std::vector<int32_t> reused;
  std::vector<protocol::BlockInfo> blocks;
  int64_t bytesNeeded = 0;
  auto inTemp = hashable
                    ? scanner::HashFile(ctx_, *fs_, tempName, file.BlockSize(), nullptr, false)
                    : base::Result<std::vector<protocol::BlockInfo>>(base::Fail(base::Error()));
  if (!inTemp) {
    blocks = file.Blocks;
    bytesNeeded = file.Size;
  } else {
    // Walking the record's blocks in order, those among the held ones are
    // reused. Offsets are unique once populated, so they tell the held
    // blocks, which come in the record's order, apart.
    const blockDiffResult held = blockDiff(*inTemp, file.Blocks);
    size_t h = 0;
    for (size_t i = 0; i < file.Blocks.size(); i++) {
      const auto& b = file.Blocks[i];
      if (h < held.have.size() && held.have[h].Offset == b.Offset) {
        h++;
        reused.push_back(static_cast<int32_t>(i));
      } else {
        blocks.push_back(b);
        bytesNeeded += b.Size;
      }
    }
    if (reused.empty()) {
      // Made afresh by the puller state; a failure here shows there.
      (void)osutil::InWritableDir([&](std::string_view p) { return fs_->Remove(p); }, *fs_,
                                  tempName);
    }
  }

  if (cfg_.MinDiskFree.BaseValue() > 0) {
    if (auto usage = fs_->Usage("."); usage && usage->free < bytesNeeded) {
      l().Warnf(
          "Folder \"{}\": insufficient disk space in {} for {}: have {:.2f} MiB, need {:.2f} MiB",
          logID_, fs_->URI(), name, static_cast<double>(usage->free) / 1048576,
          static_cast<double>(bytesNeeded) / 1048576);
      errors_.newError("disk space", name, errInsufficientSpace);
      queue_.Done(name);
      return;
    }
  }

  // Fisher-Yates: every order equally likely. The record's own list keeps
  // its order.
  for (size_t i = 1; i < blocks.size(); i++) {
    const auto j = static_cast<size_t>(rng_.Int63n(static_cast<int64_t>(i) + 1));
    std::swap(blocks[i], blocks[j]);
  }

  postItem(false, name, "update", {});

  sharedPullerState::Params p;
  p.file = std::move(file);
  p.fs = fs_;
  p.folder = cfg_.ID;
  p.tempName = tempName;
  p.blocksToObtain = static_cast<int64_t>(blocks.size());
  p.reused = reused;
  p.ignorePerms = cfg_.IgnorePerms || p.file.NoPermissions;
  p.curFile = std::move(cur);
  p.sparse = !cfg_.DisableSparseFiles;
  auto state = std::make_shared<sharedPullerState>(model_.clock(), std::move(p));

  l().Debugf("{} need file {}; copy {}, reused {}", runner_, name, blocks.size(), reused.size());
  (void)copyChan.Send(
      copyBlocksState{std::move(state), std::move(blocks), static_cast<int64_t>(diff.have.size())});
}

}  // namespace tw::model

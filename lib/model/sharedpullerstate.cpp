#include "model/sharedpullerstate.h"

#include <fcntl.h>

#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/quote.h"
#include "fs/util.h"
#include "model/debug.h"
#include "model/wirename.h"

namespace tw::model {

const base::Error errTempFileClosed = base::NewError("temporary file already closed");

namespace {

// A parent directory without the owner's write bit gets these for the
// moment the temporary file is opened; nothing is opened to anyone else.
constexpr fs::FileMode kOwnerWriteSearch = 0300;
// Bits a directory keeps during that moment besides its permissions.
constexpr fs::FileMode kSpecialBits = fs::ModeSetuid | fs::ModeSetgid | fs::ModeSticky;
// A temporary file is always readable and writable by its owner; a peer's
// set-ID and sticky bits never reach the disk.
constexpr fs::FileMode kOwnerReadWrite = 0600;

}  // namespace

base::Error lockedWriterAt::WriteAt(std::span<const uint8_t> buf, int64_t off) const {
  std::unique_lock lk(state_->mut_);
  // A failed file is closed by the finisher while fetches may still be
  // under way; they must not reach a file that is gone.
  if (!state_->fd_) return errTempFileClosed;
  return state_->fd_->WriteAt(buf, off);
}

sharedPullerState::sharedPullerState(base::Clock& clock, Params p)
    : clock_(clock),
      file_(std::move(p.file)),
      fs_(std::move(p.fs)),
      folder_(std::move(p.folder)),
      tempName_(std::move(p.tempName)),
      reused_(static_cast<int64_t>(p.reused.size())),
      ignorePerms_(p.ignorePerms),
      curFile_(std::move(p.curFile)),
      sparse_(p.sparse),
      created_(clock.Now()),
      copyTotal_(p.blocksToObtain),
      copyNeeded_(p.blocksToObtain),
      updated_(created_),
      available_(std::move(p.reused)),
      availableUpdated_(created_) {}

sharedPullerState::~sharedPullerState() {
  // A state dropped without its final close (a pass torn down) still gives
  // its descriptor back.
  if (fd_) (void)fd_->Close();
}

base::Result<lockedWriterAt> sharedPullerState::tempFile() {
  std::unique_lock lk(mut_);
  if (err_) return base::Fail(err_);
  if (fd_) return lockedWriterAt(*this);
  // Complete and synced: a writer reports the file closed, as WriteAt would.
  if (synced_) return base::Fail(errTempFileClosed);

  const std::string dir = fs::dirName(tempName_);
  auto info = fs_->Stat(dir);
  if (!info) {
    failLocked("dst stat dir", info.error());
    return base::Fail(err_);
  }
  const fs::FileMode dirMode = (*info)->Mode();
  bool restore = false;
  if ((dirMode & 0200) == 0) {
    auto err = fs_->Chmod(dir, (dirMode & (fs::ModePerm | kSpecialBits)) | kOwnerWriteSearch);
    restore = !err && !ignorePerms_;
  }

  base::Error err = openLocked();

  if (restore) {
    if (auto e = fs_->Chmod(dir, dirMode & fs::ModePerm)) {
      // The directory stays writable by its owner only; the pull goes on.
      l().Debugf("restoring mode of {}: {}", base::Quote(dir), e);
    }
  }
  if (err) return base::Fail(err);
  return lockedWriterAt(*this);
}

base::Error sharedPullerState::openLocked() {
  const fs::FileMode mode =
      ignorePerms_ ? fs::FileMode{0666} : (file_.Permissions & fs::ModePerm) | kOwnerReadWrite;
  int flags = O_RDWR | O_CREAT | O_EXCL;
  if (reused_ > 0) {
    // Continuing the temporary file of an earlier attempt.
    if (!ignorePerms_) {
      if (auto err = fs_->Chmod(tempName_, mode)) {
        failLocked("dst create chmod", err);
        return err_;
      }
    }
    flags = O_RDWR;
  }
  auto fd = fs_->OpenFile(tempName_, flags, mode);
  if (!fd) {
    failLocked("dst create", fd.error());
    return err_;
  }
  (void)fs_->Hide(tempName_);

  // The file must reach its final length, or the copier, which skips blocks
  // of zeroes in a fresh sparse file, would leave it short. Without sparse
  // files a fresh file is empty and grows as blocks arrive, but a continued
  // one may hold longer old content, which is cut off.
  base::Error terr;
  if (!file_.IsSymlink()) {
    if (sparse_) {
      terr = (*fd)->Truncate(file_.Size);
    } else if (reused_ > 0) {
      auto st = (*fd)->Stat();
      if (!st) {
        terr = st.error();
      } else if ((*st)->Size() > file_.Size) {
        terr = (*fd)->Truncate(file_.Size);
      }
    }
  }
  if (terr) {
    (void)(*fd)->Close();
    removeTemp();
    failLocked("dst truncate", terr);
    return err_;
  }
  fd_ = std::move(*fd);
  return {};
}

std::pair<bool, base::Error> sharedPullerState::finalClose() {
  std::unique_lock lk(mut_);
  if (closed_) return {false, {}};
  if (copyNeeded_ + pullNeeded_ != 0 && !err_) return {false, {}};
  syncDone_.wait(lk, [this] { return !syncing_; });
  if (closed_) return {false, {}};
  if (fd_) {
    auto serr = fd_->Sync();
    auto cerr = fd_->Close();
    closedLocked(serr, cerr);
    fd_.reset();
  }
  closed_ = true;
  if (unsure_) {
    removeTemp();
  } else {
    (void)fs_->Unhide(tempName_);
  }
  return {true, err_};
}

bool sharedPullerState::syncIfComplete() {
  std::unique_ptr<fs::File> fd;
  {
    std::unique_lock lk(mut_);
    const bool done = closed_ || err_ || copyNeeded_ + pullNeeded_ == 0;
    if (!done) return false;
    if (closed_ || synced_ || err_ || !fd_) return true;
    fd = std::move(fd_);
    synced_ = true;
    syncing_ = true;
  }
  auto serr = fd->Sync();
  auto cerr = fd->Close();
  {
    std::unique_lock lk(mut_);
    closedLocked(serr, cerr);
    syncing_ = false;
  }
  syncDone_.notify_all();
  return true;
}

void sharedPullerState::closedLocked(const base::Error& serr, const base::Error& cerr) {
  // After a failed sync the system may have dropped the unwritten data
  // while its pages still read back as written: a later attempt that
  // continued this file could put it in place incomplete on disk.
  if (serr || cerr) unsure_ = true;
  if (!err_) err_ = serr ? serr : cerr;
}

void sharedPullerState::removeTemp() {
  if (auto rerr = fs_->Remove(tempName_)) l().Debugln("failed to remove temporary file:", rerr);
}

void sharedPullerState::fail(std::string_view context, const base::Error& err) {
  std::unique_lock lk(mut_);
  failLocked(context, err);
}

void sharedPullerState::failLocked(std::string_view context, const base::Error& err) {
  if (err_ || !err) return;
  err_ = base::Wrap(err, context);
}

base::Error sharedPullerState::failed() const {
  std::shared_lock lk(mut_);
  return err_;
}

int32_t sharedPullerState::blockIndex(const protocol::BlockInfo& block) const {
  return static_cast<int32_t>(block.Offset / static_cast<int64_t>(file_.BlockSize()));
}

void sharedPullerState::copyDone(const protocol::BlockInfo& block) {
  int64_t needed;
  {
    std::unique_lock lk(mut_);
    needed = --copyNeeded_;
    updated_ = clock_.Now();
    available_.push_back(blockIndex(block));
    availableUpdated_ = updated_;
  }
  if (l().IsDebugging()) {
    l().Debugln("sharedPullerState", folderWireName(folder_), file_.Name, "copyNeeded ->", needed);
  }
}

void sharedPullerState::copiedFromOrigin() {
  std::unique_lock lk(mut_);
  copyOrigin_++;
  updated_ = clock_.Now();
}

void sharedPullerState::copiedFromOriginShifted() {
  std::unique_lock lk(mut_);
  copyOrigin_++;
  copyOriginShifted_++;
  updated_ = clock_.Now();
}

void sharedPullerState::pullStarted() {
  int64_t needed;
  {
    std::unique_lock lk(mut_);
    copyTotal_--;
    copyNeeded_--;
    pullTotal_++;
    needed = ++pullNeeded_;
    updated_ = clock_.Now();
  }
  if (l().IsDebugging()) {
    l().Debugln("sharedPullerState", folderWireName(folder_), file_.Name, "pullNeeded start ->",
                needed);
  }
}

void sharedPullerState::pullDone(const protocol::BlockInfo& block) {
  int64_t needed;
  {
    std::unique_lock lk(mut_);
    needed = --pullNeeded_;
    updated_ = clock_.Now();
    available_.push_back(blockIndex(block));
    availableUpdated_ = updated_;
  }
  if (l().IsDebugging()) {
    l().Debugln("sharedPullerState", folderWireName(folder_), file_.Name, "pullNeeded done ->",
                needed);
  }
}

sharedPullerState::Counts sharedPullerState::counts() const {
  std::shared_lock lk(mut_);
  return {reused_, copyTotal_, pullTotal_, copyOrigin_, copyOriginShifted_};
}

std::vector<int32_t> sharedPullerState::Available() const {
  std::shared_lock lk(mut_);
  return available_;
}

base::Time sharedPullerState::AvailableUpdated() const {
  std::shared_lock lk(mut_);
  return availableUpdated_;
}

base::Time sharedPullerState::Updated() const {
  std::shared_lock lk(mut_);
  return updated_;
}

pullerProgress sharedPullerState::Progress() const {
  std::shared_lock lk(mut_);
  const int64_t bs = file_.BlockSize();
  const int64_t total = reused_ + copyTotal_ + pullTotal_;
  const int64_t done = total - copyNeeded_ - pullNeeded_;
  // An estimate: the last block may be short, so it counts half.
  auto bytes = [bs](int64_t n) { return n < 2 ? bs / 2 : (n - 1) * bs + bs / 2; };
  pullerProgress p;
  p.Total = total;
  p.Reused = reused_;
  p.CopiedFromOrigin = copyOrigin_;
  p.CopiedFromOriginShifted = 0;  // counted in CopiedFromOrigin
  p.CopiedFromElsewhere = copyTotal_ - copyNeeded_ - copyOrigin_;
  p.Pulled = pullTotal_ - pullNeeded_;
  p.Pulling = pullNeeded_;
  p.BytesTotal = bytes(total);
  p.BytesDone = bytes(done);
  return p;
}

}  // namespace tw::model

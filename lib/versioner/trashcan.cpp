/*
 * Moves replaced or deleted files into the store under their own paths and later removes the
 * copies that have grown too old. Archive stamps each moved copy with the current time, and
 * CleanoutArchive compares that stamp with a cutoff, so the modification time in the store is the
 * only record of a copy's age. Serve calls CleanoutArchive from a timer until its context or Stop
 * ends it. Both operations hold mu_ throughout, which keeps a clean-out from seeing a copy between
 * its move and its new stamp.
 */
#include "versioner/trashcan.h"

#include <fmt/format.h>

#include <limits>

#include "base/format.h"
#include "base/quote.h"
#include "osutil/osutil.h"
#include "versioner/debug.h"
#include "versioner/empty_dir_tracker.h"
#include "versioner/internal.h"
#include "versioner/util.h"

namespace tw::versioner {

Trashcan::Trashcan(std::shared_ptr<fs::Filesystem> folderFs, int64_t cleanoutDays,
                   base::Clock& clock)
    : fs_(std::move(folderFs)), cleanoutDays_(cleanoutDays), clock_(clock) {
  // stopFn_ ends stop_, and Serve waits on it. Since both exist from construction, a Stop that
  // comes before Serve still ends it.
  std::tie(stop_, stopFn_) = base::WithCancel(base::Background());
}

std::string Trashcan::String() const { return fmt::format("trashcan@{}", fmt::ptr(this)); }

std::string Trashcan::describe() const {
  return fmt::format("Trashcan{{fs: {} {}, cleanoutDays: {}}}", fs_->Type().String(),
                     base::Quote(fs_->URI()), cleanoutDays_);
}

base::Error Trashcan::Archive(std::string_view path) {
  sync::LockGuard lock(mu_);
  auto found = lookUpArchivable(*fs_, path);
  if (!found) return found.error();
  // A file that no longer exists leaves nothing to keep and counts as success.
  if (!found->info) return {};
  const std::string& file = found->path;

  // Checked on every call, because a clean-out may have removed the store once it was empty.
  if (auto st = fs_->Stat(kVersionsDir); !st) {
    if (!fs::IsNotExist(st.error())) return st.error();
    l().Debugf("creating versions dir {}", kVersionsDir);
    if (auto err = fs_->MkdirAll(kVersionsDir, 0777)) return err;
    (void)fs_->Hide(kVersionsDir);
  }

  l().Debugf("archiving {}", base::Quote(file));
  std::string target = joinPath(kVersionsDir, file);
  if (auto err = fs_->MkdirAll(dirOf(target), 0777); err && !fs::IsExist(err)) return err;

  l().Debugf("moving to {}", base::Quote(target));
  // Keeps the file where it is when the move fails.
  if (auto err = osutil::Rename(*fs_, file, target)) return err;

  // A copy's age counts from its archiving; without the new time it would
  // keep its old one, which is no reason to remove it.
  base::Time now = clock_.Now();
  (void)fs_->Chtimes(target, now, now);
  return {};
}

base::Error Trashcan::CleanoutArchive() {
  // Without a positive age every copy would count as expired.
  if (cleanoutDays_ <= 0) return {};
  sync::LockGuard lock(mu_);
  // Only a missing store ends the pass here; any other error is left for the walk to meet.
  if (auto st = fs_->Lstat(kVersionsDir); !st && fs::IsNotExist(st.error())) return {};

  // With 7 days the cutoff lies 168 h back. The comparison below is strict, so a copy stamped
  // exactly at the cutoff stays.
  const base::Time cutoff = clock_.Now().Add(-(base::Hours(24) * cleanoutDays_));
  emptyDirTracker dirs;
  auto err = fs_->Walk(
      kVersionsDir,
      [&](const std::string& p, const fs::FileInfoPtr& info, base::Error err) -> base::Error {
        if (err) return err;
        // A link to a directory is handled like a file and judged by its own age.
        if (info->IsDir() && !info->IsSymlink()) {
          dirs.addDir(p);
          return {};
        }
        if (info->ModTime().Before(cutoff)) {
          l().Debugf("removing expired copy {}", base::Quote(p));
          (void)fs_->Remove(p);  // the next run tries again
        } else {
          // Only kept files are recorded, so a directory whose copies all expired counts as empty
          // after the walk.
          dirs.addFile(p);
        }
        return {};
      });
  if (err) return err;
  dirs.deleteEmptyDirs(*fs_);
  return {};
}

base::Error Trashcan::Serve(const base::Context& ctx) {
  l().Debugf("{} starting", String());
  base::Timer timer = clock_.NewTimer(kFirstCleanoutDelay);
  for (;;) {
    // Index 2 is the timer; 0 and 1 mean that the context or Stop has ended the service.
    if (base::Select(ctx.OnDone(), stop_.OnDone(), timer.C().OnRecv()) != 2) break;
    // With clean-out disabled the service keeps running idle instead of returning to its owner.
    if (cleanoutDays_ > 0) {
      if (auto err = CleanoutArchive()) l().Infof("Cleaning trashcan: {}", err);
    }
    timer.Reset(kCleanoutInterval);
  }
  l().Debugf("{} stopping", String());
  return {};
}

void Trashcan::Stop() { stopFn_(); }

std::shared_ptr<Trashcan> NewTrashcan(const std::string&, std::shared_ptr<fs::Filesystem> folderFs,
                                      const Params& params, base::Clock& clock) {
  // The whole 64-bit range is accepted, so a negative number is kept as given; missing or
  // unreadable text gives 0, which disables the clean-out.
  int64_t days = paramOr(params, "cleanoutDays", std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), 0);
  auto v = std::make_shared<Trashcan>(std::move(folderFs), days, clock);
  l().Debugf("instantiated {}", v->describe());
  return v;
}

}  // namespace tw::versioner

/*
 * Moves a file into the versions directory under a name tagged with its modification time, then
 * deletes the oldest versions beyond the keep count. The move comes first, so the new version is
 * counted too, and trouble with the clean-up does not make Archive fail.
 */
#include "versioner/simple.h"

#include <fmt/core.h>

#include <limits>

#include "base/format.h"
#include "base/quote.h"
#include "osutil/osutil.h"
#include "versioner/debug.h"
#include "versioner/internal.h"
#include "versioner/util.h"

namespace tw::versioner {

Simple::Simple(std::shared_ptr<fs::Filesystem> folderFs, int64_t keep)
    : fs_(std::move(folderFs)), keep_(keep) {
  if (keep_ < 0) base::Bug("negative keep count for simple versioning");
}

std::string Simple::describe() const {
  return fmt::format("Simple{{keep: {}, folderFs: {} {}}}", keep_, fs_->Type().String(),
                     base::Quote(fs_->URI()));
}

base::Error Simple::Archive(std::string_view path) {
  auto found = lookUpArchivable(*fs_, path);
  if (!found) return found.error();
  if (!found->info) return {};
  const std::string& file = found->path;

  // Only a missing directory is created here; other errors from Stat end the call before the file
  // is touched.
  if (auto st = fs_->Stat(kVersionsDir); !st) {
    if (!fs::IsNotExist(st.error())) return st.error();
    l().Debugf("creating versions dir {}", kVersionsDir);
    // A failure here shows up as the failure to make the file's directory.
    (void)fs_->MkdirAll(kVersionsDir, 0755);
    (void)fs_->Hide(kVersionsDir);
  }

  l().Debugf("archiving {}", base::Quote(file));
  std::string dir = joinPath(kVersionsDir, dirOf(file));
  if (auto err = fs_->MkdirAll(dir, 0755); err && !fs::IsExist(err)) return err;

  // The file's own time, so that the same content always gets the same name.
  std::string target = joinPath(dir, TagFilename(baseOf(file), tagOf(found->info->ModTime())));
  l().Debugf("moving to {}", base::Quote(target));
  // Keeps the file where it is when the move fails.
  if (auto err = osutil::Rename(*fs_, file, target)) return err;

  auto versions = findAllVersions(*fs_, dir, baseOf(file));
  // The file has already been moved, so a failed listing still counts as success; a later Archive
  // of the same name can trim the surplus.
  if (!versions) return {};
  if (static_cast<int64_t>(versions->size()) <= keep_) return {};
  // Cannot wrap, as size is above keep_ and keep_ is not negative. The list is oldest first: with
  // 6 versions and keep 5, excess is 1 and only element 0 goes.
  size_t excess = versions->size() - static_cast<size_t>(keep_);
  for (size_t i = 0; i < excess; i++) {
    const auto& old = (*versions)[i];
    l().Debugf("cleaning out {}", base::Quote(old));
    if (auto err = fs_->Remove(old)) l().Warnf("removing old version: {}", err);
  }
  return {};
}

std::shared_ptr<Simple> NewSimple(const std::string&, std::shared_ptr<fs::Filesystem> folderFs,
                                  const Params& params) {
  int64_t keep =
      paramOr(params, "keep", 0, std::numeric_limits<int64_t>::max(), Simple::kDefaultKeep);
  auto v = std::make_shared<Simple>(std::move(folderFs), keep);
  l().Debugf("instantiated {}", v->describe());
  return v;
}

}  // namespace tw::versioner

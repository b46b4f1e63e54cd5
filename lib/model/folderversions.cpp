// Archived versions: listing what the versioners kept in a folder's
// versions store and putting chosen versions back in place. Works on every
// configured folder, running or not, directly through its filesystem.
#include "base/quote.h"
#include "fs/tempname.h"
#include "fs/util.h"
#include "model/debug.h"
#include "model/model.h"
#include "osutil/filenames.h"
#include "osutil/osutil.h"
#include "osutil/traversessymlink.h"
#include "versioner/util.h"

namespace tw::model {

namespace {

// The texts of the restore's own checks.
constexpr std::string_view kNotAFile = "not a file";
constexpr std::string_view kCannotReplace = "cannot replace a non-file";
// Parents of a restored file are made with this mode.
constexpr fs::FileMode kRestoredDirMode = 0755;

// The restore target must be a canonical folder-relative name of a file
// whose parent reaches no symbolic link, so nothing is written outside the
// folder.
base::Error checkTarget(fs::Filesystem& fsys, const std::string& path) {
  auto canon = fs::Canonicalize(path);
  if (!canon) return canon.error();
  if (*canon != path || *canon == ".") return fs::ErrInvalidFilename;
  return osutil::TraversesSymlink(fsys, fs::dirName(path));
}

// One chosen restore: the target, its archived version and whether a file
// is there now.
struct restoreJob {
  std::string path;
  std::string archived;
  bool exists = false;
};

// Copies the version beside the target first (its contents synced), so a
// failed copy leaves the current file as it was; then moves the current
// file out of the way (into the versions store when there is a versioner;
// otherwise the rename replaces it), renames the copy into place and syncs
// the directory, so a crash leaves either file whole under the name.
base::Error restore(fs::Filesystem& fsys, versioner::Versioner* ver, const restoreJob& job) {
  const std::string dir = fs::dirName(job.path);
  if (dir != ".") (void)fsys.MkdirAll(dir, kRestoredDirMode);
  const std::string tmp = fs::TempNameWithPrefix(job.path, fs::TempPrefix);
  auto dropTemp = [&] {
    (void)osutil::InWritableDir([&](std::string_view p) { return fsys.Remove(p); }, fsys, tmp);
  };
  if (auto err = osutil::Copy(fsys, job.archived, tmp)) {
    dropTemp();
    return err;
  }
  if (job.exists && ver) {
    auto err =
        osutil::InWritableDir([&](std::string_view p) { return ver->Archive(p); }, fsys, job.path);
    if (err) {
      dropTemp();
      return err;
    }
  }
  if (auto err = osutil::TryRename(fsys, tmp, job.path)) {
    dropTemp();
    return err;
  }
  // As after a pull, a failed sync leaves the restored file in place.
  if (auto err = osutil::SyncDir(fsys, dir)) {
    l().Debugf("fsync {} failed: {}", base::Quote(dir), err);
  }
  return {};
}

}  // namespace

base::Result<std::map<std::string, std::vector<versioner::FileVersion>>> Model::GetFolderVersions(
    const std::string& folder) {
  auto [cfg, ok] = cfg_.Folder(folder);
  if (!ok) return base::Fail(errFolderMissing);
  std::map<std::string, std::vector<versioner::FileVersion>> files;
  auto fsys = cfg.Filesystem();
  if (!fsys) return files;  // a folder without a path keeps no versions

  const std::string root(versioner::kVersionsDir);
  const std::string prefix = root + "/";
  auto err = fsys->Walk(
      root,
      [&](const std::string& path, const fs::FileInfoPtr& info, base::Error werr) -> base::Error {
        if (path == root || werr || !info) return {};
        // A symbolic link is neither listed nor followed; its siblings still are.
        if (info->IsSymlink() || info->IsDir() || !path.starts_with(prefix)) return {};
        auto [name, tag] = versioner::UntagFilename(std::string_view(path).substr(prefix.size()));
        if (tag.empty()) return {};
        auto when = base::ParseTime(versioner::TimeFormat, tag, base::Zone::Local());
        if (!when) return {};
        files[osutil::NormalizedFilename(name)].push_back(
            {.VersionTime = when->Truncate(base::Seconds(1)),
             .ModTime = info->ModTime().Local().Truncate(base::Seconds(1)),
             .Size = info->Size()});
        return {};
      });
  if (err) return base::Fail(err);
  return files;
}

base::Result<std::map<std::string, std::string>> Model::RestoreFolderVersions(
    const std::string& folder, const std::map<std::string, base::Time>& versions) {
  auto [cfg, ok] = cfg_.Folder(folder);
  if (!ok) return base::Fail(errFolderMissing);

  std::map<std::string, std::string> failed;
  auto fsys = cfg.Filesystem();
  auto ver = cfg.Versioner();
  base::Error unusable = !fsys ? config::ErrPathMissing : !ver ? ver.error() : base::Error();
  if (unusable) {
    // Without its versioner a restore would replace files unversioned.
    for (const auto& [path, when] : versions) failed[path] = unusable.Text();
    return failed;
  }

  std::vector<restoreJob> jobs;
  for (const auto& [path, when] : versions) {
    if (auto err = checkTarget(*fsys, path)) {
      failed[path] = err.Text();
      continue;
    }
    restoreJob job{.path = path};
    job.archived = std::string(versioner::kVersionsDir) + "/" +
                   versioner::TagFilename(path, when.Local().Format(versioner::TimeFormat));
    auto archived = fsys->Lstat(job.archived);
    if (!archived) {
      failed[path] = archived.error().Text();
      continue;
    }
    if (!(*archived)->IsRegular()) {
      failed[path] = kNotAFile;
      continue;
    }
    auto current = fsys->Lstat(path);
    if (current && !(*current)->IsRegular()) {
      failed[path] = kCannotReplace;
      continue;
    }
    if (!current && !fs::IsNotExist(current.error())) {
      failed[path] = current.error().Text();
      continue;
    }
    job.exists = current.has_value();
    jobs.push_back(std::move(job));
  }

  for (const auto& job : jobs) {
    if (auto err = restore(*fsys, ver->get(), job)) failed[job.path] = err.Text();
  }

  // With the watcher on, the watcher reports the changes.
  if (!cfg.FSWatcherEnabled) (void)ScanFolder(folder);
  return failed;
}

}  // namespace tw::model

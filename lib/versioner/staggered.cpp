/*
 * Moves files into a versions store, tagged with the time of archiving, and thins them so that
 * versions lie further apart the older they are. Archive thins the versions of the file it has
 * just moved; Clean, which Serve runs at the start and then at each tick, walks the whole store
 * and also removes empty directories. Both hold mu_ from start to end and pass version lists,
 * oldest first, to expireLocked, which asks toRemoveLocked what to delete.
 */
#include "versioner/staggered.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>

#include "base/format.h"
#include "base/quote.h"
#include "fs/util.h"
#include "versioner/debug.h"
#include "versioner/empty_dir_tracker.h"
#include "versioner/internal.h"
#include "versioner/util.h"

namespace tw::versioner {

namespace {

// Each pair is the least gap between kept versions and the age below which it applies, both in
// seconds. An age of 5000 is past 3600 but under 86400, so its gap is 3600.
std::array<Interval, 4> intervalsFor(int64_t maxAgeS) {
  // The third end is 592000 s, not a week: stores already thinned by this
  // table keep the same shape.
  return {{{30, 3600}, {3600, 86400}, {86400, 592000}, {604800, maxAgeS}}};
}

}  // namespace

Staggered::Staggered(std::shared_ptr<fs::Filesystem> folderFs,
                     std::shared_ptr<fs::Filesystem> versionsFs, int64_t maxAgeS,
                     int64_t cleanIntervalS, base::Clock& clock)
    : folderFs_(std::move(folderFs)),
      versionsFs_(std::move(versionsFs)),
      cleanIntervalS_(cleanIntervalS > 0 ? cleanIntervalS : kDefaultCleanIntervalS),
      interval_(intervalsFor(maxAgeS)),
      clock_(clock) {
  // Hangs off the background context and not off Serve's, so Stop works at any time after
  // construction; called before Serve, it lets Serve return after its first Clean.
  std::tie(stop_, stopFn_) = base::WithCancel(base::Background());
}

std::string Staggered::String() const { return fmt::format("staggered@{}", fmt::ptr(this)); }

std::string Staggered::describe() const {
  std::string iv;
  for (const auto& i : interval_) {
    iv += fmt::format("{}{{step: {}, end: {}}}", iv.empty() ? "" : ", ", i.step, i.end);
  }
  return fmt::format(
      "Staggered{{cleanInterval: {}, folderFs: {} {}, versionsFs: {} {}, "
      "interval: [{}]}}",
      cleanIntervalS_, folderFs_->Type().String(), base::Quote(folderFs_->URI()),
      versionsFs_->Type().String(), base::Quote(versionsFs_->URI()), iv);
}

base::Error Staggered::Archive(std::string_view path) {
  l().Debugf("Waiting for lock on {}", base::Quote(versionsFs_->URI()));
  // Taken before anything is looked up or made: Clean deletes empty directories, and could
  // otherwise remove the one made for this file before the move.
  sync::LockGuard lock(mu_);

  auto found = lookUpArchivable(*folderFs_, path);
  if (!found) return found.error();
  if (!found->info) return {};
  const std::string& file = found->path;

  if (auto st = versionsFs_->Stat("."); !st) {
    if (!fs::IsNotExist(st.error())) return st.error();
    l().Debugf("creating versions dir {}", base::Quote(versionsFs_->URI()));
    // A failure here shows up as the failure to make the file's directory.
    (void)versionsFs_->MkdirAll(".", 0755);
    (void)versionsFs_->Hide(".");
  }

  l().Debugf("archiving {}", base::Quote(file));
  std::string dir = dirOf(file);
  if (auto err = versionsFs_->MkdirAll(dir, 0755); err && !fs::IsExist(err)) return err;

  // The tag is the time of archiving, not the file's own time, so that the ages in toRemoveLocked
  // count from this moment.
  std::string target = joinPath(dir, TagFilename(baseOf(file), tagOf(clock_.Now())));
  l().Debugf("moving to {}", base::Quote(target));

  // The move below works on system paths instead of going through the filesystem objects, so the
  // versions side has to be of the basic type.
  if (versionsFs_->Type() != fs::FilesystemTypeBasic) {
    base::Bug("staggered versioner used with unsupported filesystem");
  }
  auto from = fs::rooted(file, folderFs_->URI());
  if (!from) return from.error();
  auto to = fs::rooted(target, versionsFs_->URI());
  if (!to) return to.error();
  // The system's rename leaves the file in place when it fails, e.g. for a
  // versions directory on another file system.
  if (::rename(from->c_str(), to->c_str()) != 0) {
    return base::SysError(fmt::format("rename {} {}", *from, *to), errno);
  }

  auto versions = findAllVersions(*versionsFs_, dir, baseOf(file));
  // The file has already been moved, so a failed listing is no error for the caller.
  if (!versions) return {};
  // The version just made takes part: if the last kept one is less than 30 s older, the new one is
  // deleted again at once.
  expireLocked(*versions);
  return {};
}

void Staggered::Clean() {
  l().Debugf("Versioner clean: Waiting for lock on {}", base::Quote(versionsFs_->URI()));
  sync::LockGuard lock(mu_);
  l().Debugf("Versioner clean: Cleaning {}", base::Quote(versionsFs_->URI()));

  if (auto st = versionsFs_->Stat("."); !st) {
    if (!fs::IsNotExist(st.error())) {
      l().Warnf("Versioner: error scanning versions dir: {}", st.error());
    }
    return;
  }

  emptyDirTracker dirs;
  std::map<std::string, std::vector<std::string>> versionsPerFile;
  auto walkErr = versionsFs_->Walk(
      ".", [&](const std::string& p, const fs::FileInfoPtr& info, base::Error err) -> base::Error {
        if (err) return err;
        // A link to a directory is handled as a file.
        if (info->IsDir() && !info->IsSymlink()) {
          dirs.addDir(p);
          return {};
        }
        dirs.addFile(p);
        auto [name, tag] = UntagFilename(p);
        // Files that yield no name are left out of the groups, so they are never expired; they
        // were still reported to dirs above.
        if (!name.empty()) versionsPerFile[name].push_back(p);
        return {};
      });
  // Gives up before anything is deleted, so versions are not thinned from a partial listing.
  if (walkErr) {
    l().Warnf("Versioner: error scanning versions dir: {}", walkErr);
    return;
  }

  for (auto& [name, versions] : versionsPerFile) {
    // With the tag format, ascending text order is oldest first.
    std::sort(versions.begin(), versions.end());
    expireLocked(versions);
  }
  // Works from what the walk saw, before the versions above were expired.
  dirs.deleteEmptyDirs(*versionsFs_);
  l().Debugf("Cleaner: Finished cleaning {}", base::Quote(versionsFs_->URI()));
}

// Needs mu_ held and versions sorted oldest first. Problems with one version are logged and the
// rest still handled.
void Staggered::expireLocked(const std::vector<std::string>& versions) {
  if (l().IsDebugging()) {
    std::string list;
    for (const auto& v : versions) list += (list.empty() ? "" : " ") + base::Quote(v);
    l().Debugf("Versioner: Expiring versions [{}]", list);
  }
  for (const auto& file : toRemoveLocked(versions, clock_.Now())) {
    // Looks at the entry itself without following a link, so a link named like a version is
    // removed and not its target.
    auto info = versionsFs_->Lstat(file);
    if (!info) {
      l().Warnf("versioner: {}", info.error());
      continue;
    }
    if ((*info)->IsDir()) {
      l().Infof("non-file {} is named like a file version", base::Quote(file));
      continue;
    }
    if (auto err = versionsFs_->Remove(file)) {
      l().Warnf("Versioner: can't remove {}: {}", base::Quote(file), err);
    }
  }
}

// Goes from oldest to newest and keeps a version only if it is at least one step younger than the
// last one kept. With ages 100, 80, 50 and 10 s and a step of 30, it keeps 100, drops 80 (gap 20),
// and keeps 50 and 10 (gaps 50 and 40).
std::vector<std::string> Staggered::toRemoveLocked(const std::vector<std::string>& versions,
                                                   const base::Time& now) {
  const int64_t maxAge = interval_.back().end;
  std::vector<std::string> remove;
  bool haveKept = false;
  int64_t prevAge = 0;
  for (const auto& file : versions) {
    auto versionTime = base::ParseTime(TimeFormat, ExtractTag(file), base::Zone::Local());
    if (!versionTime) {
      // Never removed: without a time there is no telling how old it is.
      l().Debugf("Versioner: file name {} is invalid: {}", base::Quote(file), versionTime.error());
      continue;
    }
    int64_t age = now.Sub(*versionTime).WholeSeconds();

    // A maxAge of 0 or less means no limit. Versions over the limit are deleted right here and are
    // not in the returned list.
    if (maxAge > 0 && age > maxAge) {
      l().Debugf("Versioner: File over maximum age -> delete {}", base::Quote(file));
      if (auto err = versionsFs_->Remove(file)) {
        l().Warnf("Versioner: can't remove {}: {}", base::Quote(file), err);
      }
      continue;
    }

    // The oldest version within the limit is kept whatever its age, and the gaps are measured from
    // it.
    if (!haveKept) {
      haveKept = true;
      prevAge = age;
      continue;
    }

    // The last interval also serves ages that no end covers, as happens when maxAge is 0 or less.
    // An age below zero, from a tag in the future, falls into the first.
    const Interval* used = &interval_.back();
    for (const auto& iv : interval_) {
      if (age < iv.end) {
        used = &iv;
        break;
      }
    }
    if (prevAge - age < used->step) {
      l().Debugf("too many files in step -> delete {}", base::Quote(file));
      remove.push_back(file);
      continue;
    }
    // Moved on only for kept versions. If dropped ones counted too, a file archived every 20 s
    // would lose all but its first version, since no single gap would reach 30.
    prevAge = age;
  }
  return remove;
}

base::Error Staggered::Serve(const base::Context& ctx) {
  Clean();
  base::Ticker ticker = clock_.NewTicker(base::Seconds(cleanIntervalS_));
  for (;;) {
    // Select gives the position of the ready argument: 0 and 1 are the two ways to stop, 2 is the
    // tick. Reordering the arguments means changing the 2. A stop during Clean is noticed only
    // when Clean is done.
    if (base::Select(ctx.OnDone(), stop_.OnDone(), ticker.C().OnRecv()) != 2) return {};
    Clean();
  }
}

void Staggered::Stop() { stopFn_(); }

std::shared_ptr<Staggered> NewStaggered(const std::string&,
                                        std::shared_ptr<fs::Filesystem> folderFs,
                                        const Params& params, base::Clock& clock) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // Zero and negative values pass here: for maxAge they mean no limit, while the constructor
  // replaces such a cleanInterval by the default.
  int64_t maxAge = paramOr(params, "maxAge", lo, hi, Staggered::kDefaultMaxAgeS);
  int64_t cleanInterval =
      paramOr(params, "cleanInterval", lo, hi, Staggered::kDefaultCleanIntervalS);

  std::string versionsPath;
  if (auto it = params.find("versionsPath"); it != params.end()) versionsPath = it->second;
  std::string dir;
  // An absolute versionsPath is used as it is and a relative one is taken from the folder's root:
  // "old" in a folder at /data gives /data/old.
  if (versionsPath.empty()) {
    dir = fs::cleanPath(folderFs->URI() + "/" + std::string(kVersionsDir));
  } else if (versionsPath.front() == '/') {
    dir = versionsPath;
  } else {
    dir = fs::cleanPath(folderFs->URI() + "/" + versionsPath);
  }
  auto versionsFs = fs::NewFilesystem(folderFs->Type(), dir);
  // The folder is named by its path: a folder ID may be a secret.
  l().Debugf("{} folder using {} ({}) staggered versioner dir", base::Quote(folderFs->URI()),
             base::Quote(versionsFs->URI()), versionsFs->Type().String());

  // folderFs is moved from here, so its type and URI have to be read before this line.
  auto v = std::make_shared<Staggered>(std::move(folderFs), std::move(versionsFs), maxAge,
                                       cleanInterval, clock);
  l().Debugf("instantiated {}", v->describe());
  return v;
}

}  // namespace tw::versioner

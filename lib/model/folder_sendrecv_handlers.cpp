// The send-receive runner's handlers of directories, symbolic links,
// deletions and the rename shortcut, and the checks of what is on disk
// against the local record that every removal goes through.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "events/events.h"
#include "fs/tempname.h"
#include "ignore/ignore.h"
#include "model/blockstats.h"
#include "model/conflict.h"
#include "model/debug.h"
#include "model/errors.h"
#include "model/folder_sendrecv.h"
#include "model/tempname.h"
#include "osutil/osutil.h"
#include "versioner/versioner.h"

namespace tw::model {

const base::Error errModified =
    base::NewError("file modified but not rescanned; will try again later");
const base::Error errIncompatibleSymlink =
    base::NewError("incompatible symlink entry; rescan with newer tarnwick on source");

namespace {

// The set-user-ID, set-group-ID and sticky bits a directory keeps when its
// mode is applied.
constexpr fs::FileMode kRetainBits = fs::ModeSetuid | fs::ModeSetgid | fs::ModeSticky;

base::Error removeInWritableDir(fs::Filesystem& fs, const std::string& name) {
  return osutil::InWritableDir([&](std::string_view p) { return fs.Remove(p); }, fs, name);
}

}  // namespace

void sendReceiveFolder::postItem(bool finished, const std::string& name, const std::string& type,
                                 const std::string& action, const base::Error& err) {
  nlohmann::json data = {{"folder", cfg_.ID}, {"item", name}, {"type", type}, {"action", action}};
  if (finished) data["error"] = err ? nlohmann::json(err.Text()) : nlohmann::json(nullptr);
  model_.eventBus().Log(finished ? events::kItemFinished : events::kItemStarted, std::move(data));
}

// ---- What is on disk against the local record ----

bool sendReceiveFolder::unknown(const std::optional<protocol::FileInfo>& cur) {
  // A deleted or invalid record says nothing about what is there now.
  return !cur || cur->IsDeleted() || cur->IsInvalid();
}

bool sendReceiveFolder::replaceable(const std::string& name,
                                    const std::optional<protocol::FileInfo>& cur) {
  // A deleted or invalid record means the entry was made or changed since
  // the pull that recorded it: a local change, checked like any other. So
  // is an entry found under another spelling, which is another name's.
  return unknown_ == unknownEntries::replace && !cur && osutil::ListedAsWritten(*fs_, name);
}

base::Error sendReceiveFolder::checkAgainstRecord(const std::string& name,
                                                  const fs::FileInfo& onDisk,
                                                  const std::optional<protocol::FileInfo>& cur) {
  const char* why = unknown(cur) ? "file exists but not scanned; not finishing:"
                                 : changedSinceRecord(onDisk, *cur, cfg_.IgnorePerms);
  if (why == nullptr) return {};
  l().Debugln(why, name);
  return errModified;
}

base::Error sendReceiveFolder::checkOnDisk(const std::string& name, scanQueue& scanChan,
                                           bool* gone) {
  auto st = fs_->Lstat(name);
  if (gone != nullptr) *gone = !st;
  if (!st) return {};
  auto err = checkAgainstRecord(name, **st, model_.CurrentFolderFile(cfg_.ID, name));
  if (err) (void)scanChan.Send(std::string(name));
  return err;
}

base::Error sendReceiveFolder::removeForDeletion(protocol::FileInfo& deletion,
                                                 const std::optional<protocol::FileInfo>& cur) {
  const std::string& name = deletion.Name;
  if (cur && inConflict(cur->Version, deletion.Version, shortID_)) {
    mergeVersion(deletion, cur->Version);
    const std::string modifier = deletion.ModifiedBy.String();
    const base::Time now = model_.clock().Now();
    return osutil::InWritableDir(
        [&](std::string_view p) {
          return moveForConflict(*fs_, p, modifier, cfg_.MaxConflicts, now, String());
        },
        *fs_, name);
  }
  if (versioner_ && !(cur && cur->IsSymlink())) {
    return osutil::InWritableDir([&](std::string_view p) { return versioner_->Archive(p); }, *fs_,
                                 name);
  }
  return removeInWritableDir(*fs_, name);
}

base::Error sendReceiveFolder::removeInTheWay(const protocol::FileInfo& incoming,
                                              const fs::FileInfo& onDisk, scanQueue& scanChan) {
  const std::string& name = incoming.Name;
  auto cur = model_.CurrentFolderFile(cfg_.ID, name);
  if (onDisk.IsRegular() && versioner_ && replaceable(name, cur)) {
    // Never recorded, so never shared: kept as a version, never removed.
    return osutil::InWritableDir([&](std::string_view p) { return versioner_->Archive(p); }, *fs_,
                                 name);
  }
  if (auto err = checkAgainstRecord(name, onDisk, cur)) {
    (void)scanChan.Send(std::string(name));
    return err;
  }
  if (onDisk.IsRegular()) {
    // As the incoming change would delete the recorded file: a conflict
    // copy when the two are concurrent, else a version or nothing.
    protocol::FileInfo deletion = incoming;
    return removeForDeletion(deletion, cur);
  }
  // A link goes as a link; a directory only when it is empty.
  return removeInWritableDir(*fs_, name);
}

// ---- Directories ----

void sendReceiveFolder::handleDir(protocol::FileInfo file, dbUpdateQueue& dbUpdateChan,
                                  scanQueue& scanChan) {
  const std::string name = file.Name;
  postItem(false, name, "dir", "update", {});
  const bool ignorePerms = cfg_.IgnorePerms || file.NoPermissions;
  const fs::FileMode mode = ignorePerms ? 0777 : (file.Permissions & 0777);
  if (l().IsDebugging()) {
    auto cur = model_.CurrentFolderFile(cfg_.ID, name);
    l().Debugf("need dir\n\t{}\n\t{}", file, cur ? fmt::format("{}", *cur) : "<none>");
  }

  base::Error err;
  bool create = false;
  auto st = fs_->Lstat(name);
  if (st && (!(*st)->IsDir() || (*st)->IsSymlink())) {
    err = removeInTheWay(file, **st, scanChan);
    if (err) {
      errors_.newError("dir replace", name, err);
    } else {
      create = true;
    }
  } else if (!st && fs::IsNotExist(st.error())) {
    create = true;
  } else if (!st) {
    err = st.error();
    errors_.newError("dir stat", name, err);
  } else if (ignorePerms) {
    (void)dbUpdateChan.Send({file, jobHandleDir});
  } else if (auto cerr = fs_->Chmod(name, mode | ((*st)->Mode() & kRetainBits))) {
    // Not the item's error: the directory is there.
    errors_.newError("dir chmod", name, cerr);
  } else {
    (void)dbUpdateChan.Send({file, jobHandleDir});
  }

  if (create) {
    err = osutil::InWritableDir(
        [&](std::string_view p) -> base::Error {
          if (auto e = fs_->Mkdir(p, mode); e || ignorePerms) return e;
          auto made = fs_->Lstat(p);
          if (!made) return made.error();
          (void)fs_->Chtimes(p, file.ModTime(), file.ModTime());
          return fs_->Chmod(p, mode | ((*made)->Mode() & kRetainBits));
        },
        *fs_, name);
    if (err) {
      errors_.newError("dir mkdir", name, err);
    } else {
      (void)dbUpdateChan.Send({file, jobHandleDir});
    }
  }
  postItem(true, name, "dir", "update", err);
}

// ---- Symbolic links ----

void sendReceiveFolder::handleSymlink(protocol::FileInfo file, dbUpdateQueue& dbUpdateChan,
                                      scanQueue& scanChan) {
  const std::string name = file.Name;
  postItem(false, name, "symlink", "update", {});
  if (l().IsDebugging()) {
    auto cur = model_.CurrentFolderFile(cfg_.ID, name);
    l().Debugf("need symlink\n\t{}\n\t{}", file, cur ? fmt::format("{}", *cur) : "<none>");
  }
  base::Error err;
  if (file.SymlinkTarget.empty()) {
    err = errIncompatibleSymlink;
    errors_.newError("symlink", name, err);
  } else if (auto st = fs_->Lstat(name); st && (err = removeInTheWay(file, **st, scanChan))) {
    errors_.newError("symlink remove", name, err);
  } else {
    err = osutil::InWritableDir(
        [&](std::string_view p) { return fs_->CreateSymlink(file.SymlinkTarget, p); }, *fs_, name);
    if (err) {
      errors_.newError("symlink create", name, err);
    } else {
      (void)dbUpdateChan.Send({file, jobHandleSymlink});
    }
  }
  postItem(true, name, "symlink", "update", err);
}

// ---- Deletions ----

void sendReceiveFolder::handleDeleteDir(protocol::FileInfo file,
                                        const std::shared_ptr<ignore::Matcher>& ignores,
                                        dbUpdateQueue& dbUpdateChan, scanQueue& scanChan) {
  postItem(false, file.Name, "dir", "delete", {});
  base::Error err = deleteDir(file.Name, ignores, scanChan);
  if (err) {
    errors_.newError("delete dir", file.Name, err);
  } else {
    (void)dbUpdateChan.Send({file, jobDeleteDir});
  }
  postItem(true, file.Name, "dir", "delete", err);
}

base::Error sendReceiveFolder::deleteDir(const std::string& name,
                                         const std::shared_ptr<ignore::Matcher>& ignores,
                                         scanQueue& scanChan) {
  // Only a directory is removed here. Anything else in its place is new
  // since the last scan (a file or link made where the directory was), and
  // listing a link would reach whatever it points to, outside the folder.
  if (auto st = fs_->Lstat(name); st && (!(*st)->IsDir() || (*st)->IsSymlink())) {
    l().Debugln("file type changed but not rescanned; not deleting dir:", name);
    (void)scanChan.Send(std::string(name));
    return errModified;
  }
  auto names = fs_->DirNames(name);
  std::vector<std::string> toBeDeleted;
  bool hasIgnored = false, hasKnown = false, hasToBeScanned = false;
  for (const auto& entry : names ? *names : std::vector<std::string>{}) {
    const std::string full = name + "/" + entry;
    const ignore::Result match = ignores ? ignores->Match(full) : ignore::Result{};
    if (fs::IsTemporary(full) || match.IsDeletable()) {
      toBeDeleted.push_back(full);
    } else if (match.IsIgnored()) {
      hasIgnored = true;
    } else if (auto cf = model_.CurrentFolderFile(cfg_.ID, full);
               cf && !cf->IsDeleted() && !cf->IsInvalid()) {
      hasKnown = true;
    } else {
      (void)scanChan.Send(std::string(full));
      hasToBeScanned = true;
    }
  }
  if (hasToBeScanned) return errDirHasToBeScanned;
  if (hasIgnored) return errDirHasIgnored;
  if (hasKnown) return errDirNotEmpty;

  for (const auto& del : toBeDeleted) (void)fs_->RemoveAll(del);
  base::Error err = removeInWritableDir(*fs_, name);
  if (!err || fs::IsNotExist(err)) return {};
  // Gone after all (or below something that is not a directory).
  if (auto st = fs_->Lstat(name); !st && !fs::IsPermission(st.error())) return {};
  return err;
}

base::Error sendReceiveFolder::deleteFileQuiet(protocol::FileInfo& file,
                                               dbUpdateQueue& dbUpdateChan, scanQueue& scanChan,
                                               base::Error* removalErr) {
  const std::string name = file.Name;
  auto cur = model_.CurrentFolderFile(cfg_.ID, name);
  if (auto st = fs_->Lstat(name); st) {
    if (auto err = checkAgainstRecord(name, **st, cur)) {
      (void)scanChan.Send(std::string(name));
      *removalErr = err;
      return err;
    }
  }
  base::Error err = removeForDeletion(file, cur);
  *removalErr = err;
  if (!err || fs::IsNotExist(err)) {
    (void)dbUpdateChan.Send({file, jobDeleteFile});
    return {};
  }
  if (auto st = fs_->Lstat(name); !st && !fs::IsPermission(st.error())) {
    (void)dbUpdateChan.Send({file, jobDeleteFile});
    return {};
  }
  return err;
}

void sendReceiveFolder::deleteFile(protocol::FileInfo file, dbUpdateQueue& dbUpdateChan,
                                   scanQueue& scanChan) {
  postItem(false, file.Name, "file", "delete", {});
  base::Error removal;
  if (auto err = deleteFileQuiet(file, dbUpdateChan, scanChan, &removal)) {
    errors_.newError("delete file", file.Name, err);
  }
  postItem(true, file.Name, "file", "delete", removal);
}

// ---- The rename shortcut ----

void sendReceiveFolder::renameFile(protocol::FileInfo source, protocol::FileInfo target,
                                   dbUpdateQueue& dbUpdateChan, scanQueue& scanChan) {
  postItem(false, source.Name, "file", "delete", {});
  postItem(false, target.Name, "file", "update", {});
  l().Debugln(String(), "taking rename shortcut", source.Name, "->", target.Name);

  base::Error err;
  // Whether a copy was put at the target name.
  bool copied = false;
  if (versioner_) {
    // As the puller does: the copy is durable under a temporary name before
    // it takes the target's, so the target is never seen incomplete; the
    // batch syncs the target's directory before the record is stored.
    const std::string tempName = TempName(target.Name);
    err = osutil::Copy(*fs_, source.Name, tempName);
    if (!err) err = osutil::TryRename(*fs_, tempName, target.Name);
    if (err) {
      if (auto cleanup = fs_->Remove(tempName); cleanup && !fs::IsNotExist(cleanup)) {
        l().Debugln(String(), "removing the partial copy", tempName, ":", cleanup);
      }
    } else {
      copied = true;
      err = osutil::InWritableDir([&](std::string_view p) { return versioner_->Archive(p); }, *fs_,
                                  source.Name);
    }
  } else {
    err = osutil::TryRename(*fs_, source.Name, target.Name);
  }

  if (!err) {
    const auto n = static_cast<int64_t>(target.Blocks.size());
    blockStatsAdd({{"total", n}, {"renamed", n}});
    (void)dbUpdateChan.Send({source, jobDeleteFile});
    auto stored = pipe_.shortcutFile(target);
    if (!stored) {
      err = base::NewError(fmt::format("from {}: {}", source.Name, stored.error().Text()));
      errors_.newError("rename shortcut", target.Name, err);
    } else {
      (void)dbUpdateChan.Send({std::move(*stored), jobHandleFile});
    }
  } else {
    // The source is never lost unversioned: a copy already at the target
    // goes, and the source is deleted as any needed deletion would be. The
    // target stays needed.
    if (copied) {
      // Nothing stood at the target before the copy.
      if (auto cleanup = removeInWritableDir(*fs_, target.Name);
          cleanup && !fs::IsNotExist(cleanup)) {
        l().Debugln(String(), "removing the copy", target.Name, ":", cleanup);
      }
    }
    base::Error removal;
    if (auto derr = deleteFileQuiet(source, dbUpdateChan, scanChan, &removal)) {
      err = base::NewError(fmt::format("from {}: {}", source.Name, derr.Text()));
      errors_.newError("rename delete", target.Name, err);
    } else {
      err = {};
    }
  }
  postItem(true, source.Name, "file", "delete", err);
  postItem(true, target.Name, "file", "update", err);
}

}  // namespace tw::model

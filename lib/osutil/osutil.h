// File operations inside a folder's Filesystem used by the folder runners
// and the versioners: renames and copies that may write into a read-only
// directory, and the test whether a path is gone. Renames are serialised
// process-wide; everything else takes no lock. Any thread may call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/filesystem.h"

namespace tw::osutil {

// Renames from to to (replacing to), making to's directory writable by its
// owner for the duration when it is not.
base::Error TryRename(fs::Filesystem& fs, std::string_view from, std::string_view to);
// TryRename; when from and to were two names (hard links) of one file,
// which the system's rename leaves alone, from is removed afterwards if it
// still names that file. A failed rename keeps the source.
base::Error Rename(fs::Filesystem& fs, std::string_view from, std::string_view to);
// Copies the contents of from into to (created or truncated), preparing
// to's directory like TryRename, and syncs to's contents before closing
// it; to's directory entry is not synced. No modes or times.
base::Error Copy(fs::Filesystem& fs, std::string_view from, std::string_view to);
// Makes the entries of the directory durable (open, sync, close).
base::Error SyncDir(fs::Filesystem& fs, std::string_view dir);
// Runs fn(path) with path's directory made writable by its owner for the
// duration, when it is not already.
base::Error InWritableDir(const std::function<base::Error(std::string_view)>& fn,
                          fs::Filesystem& fs, std::string_view path);
// Whether every element of path is an entry of its directory exactly as
// written. On a disk that folds case or normalisation a lookup also finds
// an entry under another spelling: another name's entry. Lists every
// directory on the way, so it suits the rare check, not every file.
bool ListedAsWritten(fs::Filesystem& fs, std::string_view path);
// True when path does not exist, or lies below a symbolic link or a file.
bool IsDeleted(fs::Filesystem& fs, std::string_view path);

// IsDeleted for the many paths of one pass over the index, which comes in
// name order: the verdict on a directory's prefixes is taken once for the
// paths in a row that share it. Used by one thread for one pass.
class DeletedChecker {
 public:
  explicit DeletedChecker(fs::Filesystem& fs) : fs_(fs) {}
  bool IsDeleted(std::string_view path);

 private:
  fs::Filesystem& fs_;
  std::string dir_;  // the directory of the last verdict
  bool known_ = false;
  bool dirGone_ = false;  // dir_ lies below a symbolic link or a file
};

// The machine's host name, or "" when it cannot be read.
std::string Hostname();

}  // namespace tw::osutil

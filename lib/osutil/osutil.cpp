#include "osutil/osutil.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "fs/util.h"
#include "osutil/traversessymlink.h"
#include "sync/sync.h"

namespace tw::osutil {

namespace {

// Serialises every TryRename of the process.
sync::Mutex& renameLock() {
  static sync::Mutex* mu = new sync::Mutex();  // never destroyed: used until exit
  return *mu;
}

// The owner's write and search bits, added to a directory for the duration
// of one operation; nothing more is opened up.
constexpr fs::FileMode kOwnerWriteSearch = 0300;
// Copy moves data in pieces of this size.
constexpr size_t kCopyBufferBytes = 64 << 10;

std::string dirOf(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  return fs::cleanPath(path.substr(0, i + 1));
}

// Runs fn with to's directory writable by its owner when it exists and is
// not; its mode is restored afterwards. Mode change failures are ignored.
base::Error withPreparedTarget(fs::Filesystem& fs, std::string_view to,
                               const std::function<base::Error()>& fn) {
  std::string dir = dirOf(to);
  auto info = fs.Stat(dir);
  if (info && (*info)->IsDir() && ((*info)->Mode() & 0200) == 0) {
    fs::FileMode old = (*info)->Mode();
    (void)fs.Chmod(dir, old | kOwnerWriteSearch);
    auto err = fn();
    (void)fs.Chmod(dir, old);
    return err;
  }
  return fn();
}

// from's entry when from and to are two directory entries of one file (hard
// links), which the system's rename leaves both in place; null otherwise,
// also when they are two spellings of one entry.
fs::FileInfoPtr secondNameOfTarget(fs::Filesystem& fs, std::string_view from, std::string_view to) {
  auto a = fs::Canonicalize(from);
  auto b = fs::Canonicalize(to);
  if (!a || !b || *a == *b) return nullptr;
  auto fi = fs.Lstat(*a);
  auto ti = fs.Lstat(*b);
  if (!fi || !ti || !fs.SameFile(**fi, **ti)) return nullptr;
  if (!ListedAsWritten(fs, *a) || !ListedAsWritten(fs, *b)) return nullptr;
  return *fi;
}

}  // namespace

bool ListedAsWritten(fs::Filesystem& fs, std::string_view path) {
  std::string dir = ".";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    auto names = fs.DirNames(dir);
    if (!names || std::ranges::find(*names, elem) == names->end()) return false;
    dir = dir == "." ? std::string(elem) : dir + "/" + std::string(elem);
  }
  return true;
}

base::Error TryRename(fs::Filesystem& fs, std::string_view from, std::string_view to) {
  sync::LockGuard lock(renameLock());
  return withPreparedTarget(fs, to, [&] { return fs.Rename(from, to); });
}

base::Error Rename(fs::Filesystem& fs, std::string_view from, std::string_view to) {
  sync::LockGuard lock(renameLock());
  const fs::FileInfoPtr linked = secondNameOfTarget(fs, from, to);
  if (auto err = withPreparedTarget(fs, to, [&] { return fs.Rename(from, to); })) return err;
  // Anything else at from now is the renamed file itself (a case-only
  // rename on a disk that folds case) or a file made there since.
  if (!linked) return {};
  auto now = fs.Lstat(from);
  if (now && fs.SameFile(**now, *linked)) (void)fs.Remove(from);
  return {};
}

base::Error Copy(fs::Filesystem& fs, std::string_view from, std::string_view to) {
  return withPreparedTarget(fs, to, [&]() -> base::Error {
    auto src = fs.Open(from);
    if (!src) return src.error();
    auto dst = fs.Create(to);
    if (!dst) {
      (void)(*src)->Close();
      return dst.error();
    }
    base::Error copyErr;
    std::vector<uint8_t> buf(kCopyBufferBytes);
    for (;;) {
      auto n = (*src)->Read(buf);
      if (!n) {
        if (n.error() != base::ErrEOF) copyErr = n.error();
        break;
      }
      if (auto err = (*dst)->Write(std::span<const uint8_t>(buf.data(), *n))) {
        copyErr = err;
        break;
      }
    }
    // The copy may be put in place and recorded next: its contents must
    // be on disk before its name is.
    if (!copyErr) copyErr = (*dst)->Sync();
    auto closeErr = (*dst)->Close();
    (void)(*src)->Close();
    return copyErr ? copyErr : closeErr;
  });
}

base::Error SyncDir(fs::Filesystem& fs, std::string_view dir) {
  auto fd = fs.Open(dir);
  if (!fd) return fd.error();
  auto err = (*fd)->Sync();
  auto closeErr = (*fd)->Close();
  return err ? err : closeErr;
}

base::Error InWritableDir(const std::function<base::Error(std::string_view)>& fn,
                          fs::Filesystem& fs, std::string_view path) {
  std::string dir = dirOf(path);
  auto info = fs.Stat(dir);
  if (!info) return info.error();
  if (!(*info)->IsDir()) return base::NewError("Not a directory: " + std::string(path));
  if (((*info)->Mode() & 0200) == 0) {
    fs::FileMode old = (*info)->Mode();
    if (!fs.Chmod(dir, old | kOwnerWriteSearch)) {
      auto err = fn(path);
      // A mode that cannot be put back leaves the directory writable by its
      // owner only, which costs nothing but the read-only mark.
      (void)fs.Chmod(dir, old);
      return err;
    }
  }
  return fn(path);
}

bool IsDeleted(fs::Filesystem& fs, std::string_view path) {
  return DeletedChecker(fs).IsDeleted(path);
}

bool DeletedChecker::IsDeleted(std::string_view path) {
  auto info = fs_.Lstat(path);
  if (!info && fs::IsNotExist(info.error())) return true;
  std::string dir = dirOf(path);
  if (!known_ || dir != dir_) {
    auto err = TraversesSymlink(fs_, dir);
    dirGone_ = base::Is(err, ErrTraversesSymlink) || base::Is(err, ErrNotADirectory);
    dir_ = std::move(dir);
    known_ = true;
  }
  return dirGone_;
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace tw::osutil

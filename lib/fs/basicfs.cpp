/*
 * Performs file operations on disk for names given relative to a fixed root. An operation first
 * turns its name into an absolute path with rooted and returns that error before any system call;
 * failures of the calls become errors through sysErr, with operation, path and errno. OpenFile
 * wraps a descriptor in an fsFile, and OpenDirectory and OpenSub wrap a listed directory in an
 * OpenDir; each wrapper owns and closes what it holds. The stat records kept in fsFileInfo later
 * let SameFile and Describes compare entries by device and inode.
 */
#include "fs/basicfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "fs/basicfs_watch.h"
#include "fs/util.h"

namespace tw::fs {

namespace {

// Retries a system call interrupted by a signal; returns its result.
template <typename F>
auto noEINTR(F f) {
  for (;;) {
    auto r = f();
    // errno still belongs to f's call on return, so callers can read it right after a negative
    // result.
    if (r >= 0 || errno != EINTR) return r;
  }
}

base::Error sysErr(std::string_view op, std::string_view path, int errnum) {
  std::string ctx(op);
  ctx.append(" ").append(path);
  return base::SysError(ctx, errnum);
}

// An open system file and the name the caller gave.
class fsFile final : public File {
 public:
  // Takes ownership of fd, which must be open.
  fsFile(int fd, std::string name, std::string path)
      : fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  ~fsFile() override {
    // An error from this close is lost; a caller that needs to know must call Close first.
    if (fd_ >= 0) ::close(fd_);
  }
  fsFile(const fsFile&) = delete;
  fsFile& operator=(const fsFile&) = delete;

  base::Error Close() override {
    if (fd_ < 0) return sysErr("close", path_, EBADF);
    // fd_ becomes -1 before the close, so a second Close reports EBADF and the destructor does
    // nothing. Closing the same number twice could hit a descriptor another thread has just been
    // given.
    int fd = std::exchange(fd_, -1);
    // The descriptor is gone even when close reports an error.
    if (::close(fd) != 0 && errno != EINTR) return sysErr("close", path_, errno);
    return {};
  }
  std::string Name() const override { return name_; }

  // Makes one read, so fewer bytes than asked for is a success. The end of the file is ErrEOF and
  // not a count of 0, which is returned only for an empty buffer.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    ssize_t n = noEINTR([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n < 0) return base::Fail(sysErr("read", path_, errno));
    if (n == 0) return base::Fail(base::ErrEOF);
    return static_cast<size_t>(n);
  }

  base::Error Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      ssize_t n = noEINTR([&] { return ::write(fd_, buf.data(), buf.size()); });
      if (n < 0) return sysErr("write", path_, errno);
      // A zero count for a non-empty buffer makes no progress and would loop forever, so it counts
      // as an I/O error.
      if (n == 0) return sysErr("write", path_, EIO);
      // A short write continues with the rest: if 4 of 10 bytes were taken, the next round writes
      // the remaining 6.
      buf = buf.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // Reads until buf is full or the file ends, without moving the position that Read and Seek use.
  // In a 100-byte file, 64 bytes asked for at offset 80 return 20, and at offset 100 return
  // ErrEOF. An error after some bytes were read discards their count.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off < 0) return base::Fail(sysErr("readat", path_, EINVAL));
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = noEINTR([&] {
        return ::pread(fd_, buf.data() + done, buf.size() - done,
                       static_cast<off_t>(off + static_cast<int64_t>(done)));
      });
      if (n < 0) return base::Fail(sysErr("read", path_, errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == 0 && !buf.empty()) return base::Fail(base::ErrEOF);
    return done;
  }

  base::Error WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    if (off < 0) return sysErr("writeat", path_, EINVAL);
    while (!buf.empty()) {
      ssize_t n = noEINTR([&] { return ::pwrite(fd_, buf.data(), buf.size(), off); });
      if (n < 0) return sysErr("write", path_, errno);
      if (n == 0) return sysErr("write", path_, EIO);
      buf = buf.subspan(static_cast<size_t>(n));
      // pwrite leaves the file position alone, so the offset must advance together with the
      // buffer.
      off += n;
    }
    return {};
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) return base::Fail(sysErr("seek", path_, errno));
    return static_cast<int64_t>(r);
  }

  base::Result<FileInfoPtr> Stat() override {
    struct stat st;
    // Asks the descriptor and not the path, so the answer is about the opened file even if it was
    // renamed or replaced since. The name is still that of the path it was opened by.
    if (::fstat(fd_, &st) != 0) return base::Fail(sysErr("stat", path_, errno));
    return FileInfoPtr(std::make_shared<fsFileInfo>(baseName(path_), st));
  }

  base::Error Sync() override {
    if (noEINTR([&] { return ::fsync(fd_); }) != 0) return sysErr("sync", path_, errno);
    return {};
  }

  base::Error Truncate(int64_t size) override {
    if (noEINTR([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
      return sysErr("truncate", path_, errno);
    }
    return {};
  }

 private:
  int fd_;
  const std::string name_;  // as the caller gave it
  const std::string path_;  // rooted, for error texts
};

// Removes name (relative to the directory dirfd) and everything below it,
// never following symbolic links. Returns the first errno met, or 0.
int removeAllAt(int dirfd, const char* name) {
  // One call settles files and symbolic links, and a link is removed itself, not its target. An
  // entry that is already gone counts as removed.
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  // Saved because the next call overwrites errno.
  const int unlinkErr = errno;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  // The entry is no directory, so the reason unlink gave is the one worth reporting.
  if (errno == ENOTDIR) return unlinkErr;
  // What remains is typically a directory with entries in it. O_NOFOLLOW makes the open fail if a
  // symbolic link has taken its place since the calls above.
  int fd = noEINTR(
      [&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // On success dir owns fd and closedir closes both; on failure fd must be closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // The names are collected before anything is deleted, because a listing that changes while it is
  // read may skip entries.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int first = errno;
  for (const auto& n : names) {
    // Each level resolves names against its own open directory, so a tree nested n deep holds
    // about n descriptors at once.
    int e = removeAllAt(::dirfd(dir), n.c_str());
    // A failure doesn't stop the loop: the other entries are still removed, and the first error is
    // kept.
    if (first == 0) first = e;
  }
  ::closedir(dir);
  // A child that could not be removed makes this fail too, but its own error, already in first, is
  // not replaced by the resulting ENOTEMPTY.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

base::Time fsFileInfo::ModTime() const {
  return base::Time::Unix(st_.st_mtim.tv_sec, st_.st_mtim.tv_nsec);
}

BasicFilesystem::BasicFilesystem(std::string_view rootText)
    : BasicFilesystem(rootText, notifyBackend()) {}

BasicFilesystem::BasicFilesystem(std::string_view rootText, std::shared_ptr<watchBackend> backend)
    : watchBackend_(std::move(backend)) {
  std::string root = rootText.empty() ? "/" : cleanPath(rootText);
  if (auto expanded = ExpandTilde(root)) root = *expanded;
  if (!root.starts_with('/')) {
    char cwd[PATH_MAX];
    // With the working directory "/home", the root "data" becomes "/home/data".
    if (::getcwd(cwd, sizeof cwd) != nullptr) root = cleanPath(std::string(cwd) + "/" + root);
  }
  std::string evaluated = root;
  // realpath fails when the root doesn't exist yet; evaluated then stays the unresolved text, also
  // after the directory is created. The buffer it returns was made by malloc, hence the free.
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    evaluated = real;
    std::free(real);
  }
  // The root "/" already ends in a slash and must not get a second one.
  if (!root.ends_with('/')) root.push_back('/');
  if (!evaluated.ends_with('/')) evaluated.push_back('/');
  root_ = std::move(root);
  rootSymlinkEvaluated_ = std::move(evaluated);
}

base::Result<std::string> BasicFilesystem::rooted(std::string_view rel) const {
  return fs::rooted(rel, root_);
}

base::Result<std::string> BasicFilesystem::rootedSymlinkEvaluated(std::string_view rel) const {
  return fs::rooted(rel, rootSymlinkEvaluated_);
}

base::Error BasicFilesystem::Chmod(std::string_view name, FileMode mode) {
  auto p = rooted(name);
  if (!p) return p.error();
  // chmod follows symbolic links, so the mode of the target changes.
  if (noEINTR([&] { return ::chmod(p->c_str(), SystemModeFromFileMode(mode)); }) != 0) {
    return sysErr("chmod", *p, errno);
  }
  return {};
}

base::Error BasicFilesystem::Chtimes(std::string_view name, const base::Time& atime,
                                     const base::Time& mtime) {
  auto p = rooted(name);
  if (!p) return p.error();
  // utimensat expects the access time first and the modification time second. With flags 0 it
  // follows symbolic links.
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(atime.UnixSec());
  ts[0].tv_nsec = atime.Nanosecond();
  ts[1].tv_sec = static_cast<time_t>(mtime.UnixSec());
  ts[1].tv_nsec = mtime.Nanosecond();
  if (::utimensat(AT_FDCWD, p->c_str(), ts, 0) != 0) return sysErr("chtimes", *p, errno);
  return {};
}

base::Result<std::unique_ptr<File>> BasicFilesystem::Create(std::string_view name) {
  // An existing file is emptied. A new one gets mode 0666 less the process's umask.
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

base::Error BasicFilesystem::CreateSymlink(std::string_view target, std::string_view name) {
  auto p = rooted(name);
  if (!p) return p.error();
  std::string t(target);
  // The target is stored as given and never rooted. A NUL inside would silently cut it short in
  // c_str().
  if (t.find('\0') != std::string::npos) return ErrInvalidFilename;
  if (::symlink(t.c_str(), p->c_str()) != 0) return sysErr("symlink " + t, *p, errno);
  return {};
}

namespace {

// Opens and lists a directory, name relative to the directory at, or
// absolute with AT_FDCWD; the DIR stays open for the caller. p names it in
// errors.
base::Result<std::pair<DIR*, std::vector<std::string>>> listDirectory(const std::string& p,
                                                                      int at = AT_FDCWD,
                                                                      const char* name = nullptr,
                                                                      int flags = 0) {
  int fd = noEINTR([&] {
    // With a name given, the lookup is relative to at, and p serves only the error texts.
    return ::openat(at, name ? name : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  });
  if (fd < 0) return base::Fail(sysErr("open", p, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(sysErr("fdopendir", p, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  // A listing that broke off is dropped whole, since a partial one would look as if the other
  // entries didn't exist.
  if (e != 0) {
    ::closedir(dir);
    return base::Fail(sysErr("readdirent", p, e));
  }
  return std::pair{dir, std::move(names)};
}

}  // namespace

base::Result<std::vector<std::string>> BasicFilesystem::DirNames(std::string_view name) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  auto listed = listDirectory(*p);
  if (!listed) return base::Fail(listed.error());
  ::closedir(listed->first);
  return std::move(listed->second);
}

base::Result<std::unique_ptr<BasicFilesystem::OpenDir>> BasicFilesystem::OpenDirectory(
    std::string_view name) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  auto listed = listDirectory(*p);
  if (!listed) return base::Fail(listed.error());
  // The DIR passes to the OpenDir, whose destructor closes it.
  return std::make_unique<OpenDir>(listed->first, std::move(*p), std::move(listed->second));
}

BasicFilesystem::OpenDir::~OpenDir() { ::closedir(static_cast<DIR*>(dir_)); }

base::Result<std::unique_ptr<BasicFilesystem::OpenDir>> BasicFilesystem::OpenDir::OpenSub(
    const std::string& name) const {
  std::string p = cleanPath(path_ + "/" + name);
  // The lookup goes through the open parent, so it still works if a directory above was renamed.
  // O_NOFOLLOW refuses a symbolic link as the last component.
  auto listed = listDirectory(p, ::dirfd(static_cast<DIR*>(dir_)), name.c_str(), O_NOFOLLOW);
  if (!listed) return base::Fail(listed.error());
  struct stat st;
  // The identity is taken from the opened descriptor, not from the name, so it surely belongs to
  // the directory just listed.
  if (::fstat(::dirfd(listed->first), &st) != 0) {
    int e = errno;
    ::closedir(listed->first);
    return base::Fail(sysErr("stat", p, e));
  }
  auto sub = std::make_unique<OpenDir>(listed->first, std::move(p), std::move(listed->second));
  sub->dev_ = st.st_dev;
  sub->ino_ = st.st_ino;
  return sub;
}

bool BasicFilesystem::OpenDir::isSelf(const struct stat& st) const {
  // Inode numbers are unique only within a device, so both must match. sub's open descriptor keeps
  // its inode from being reused for another directory meanwhile.
  return S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

bool BasicFilesystem::OpenDir::Describes(const FileInfo& info, const OpenDir& sub) {
  // A FileInfo of another type carries no stat record to compare, so the answer is false.
  auto* fi = dynamic_cast<const fsFileInfo*>(&info);
  return fi != nullptr && sub.isSelf(fi->sys());
}

bool BasicFilesystem::OpenDir::Holds(const std::string& name, const OpenDir& sub) const {
  struct stat st;
  // Without following links, a symbolic link put in the directory's place is seen as a link and
  // fails isSelf, even if it leads to sub. A failed stat also answers false.
  return ::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         sub.isSelf(st);
}

base::Result<FileInfoPtr> BasicFilesystem::OpenDir::Lstat(const std::string& name) const {
  const int fd = ::dirfd(static_cast<DIR*>(dir_));
  struct stat st;
  // The lambda passes errno on as a value, as lstatRetry expects. If every attempt is interrupted,
  // the pauses add up to 1 + 2 + ... + 10 = 55 ms.
  int err = lstatRetry(
      [&] { return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno; },
      [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); });
  // The error names the path as Lstat's would.
  if (err != 0) return base::Fail(sysErr("lstat", cleanPath(path_ + "/" + name), err));
  return FileInfoPtr(std::make_shared<fsFileInfo>(name, st));
}

base::Error BasicFilesystem::Hide(std::string_view name) {
  // Only the name is checked; nothing on disk changes.
  auto p = rooted(name);
  return p ? base::Error() : p.error();
}

base::Error BasicFilesystem::Unhide(std::string_view name) {
  auto p = rooted(name);
  return p ? base::Error() : p.error();
}

base::Result<FileInfoPtr> BasicFilesystem::Lstat(std::string_view name) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  struct stat st;
  int err = lstatRetry([&] { return ::lstat(p->c_str(), &st) == 0 ? 0 : errno; },
                       [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); });
  if (err != 0) return base::Fail(sysErr("lstat", *p, err));
  return FileInfoPtr(std::make_shared<fsFileInfo>(baseName(*p), st));
}

base::Result<FileInfoPtr> BasicFilesystem::Stat(std::string_view name) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  struct stat st;
  // Follows symbolic links, unlike Lstat: a dangling link is an error here. The returned name is
  // still that of the link.
  if (noEINTR([&] { return ::stat(p->c_str(), &st); }) != 0) {
    return base::Fail(sysErr("stat", *p, errno));
  }
  return FileInfoPtr(std::make_shared<fsFileInfo>(baseName(*p), st));
}

base::Error BasicFilesystem::Mkdir(std::string_view name, FileMode perm) {
  auto p = rooted(name);
  if (!p) return p.error();
  // Creates one level only: a missing parent or an existing entry is an error.
  if (::mkdir(p->c_str(), SystemModeFromFileMode(perm)) != 0) return sysErr("mkdir", *p, errno);
  return {};
}

namespace {

// Creates path and its missing parents; path is absolute and clean.
base::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a symbolic link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", path, ENOTDIR);
  }
  // Trailing slashes would hide the parent: "/a/b/" is cut to "/a/b", whose last slash at index 2
  // gives the parent "/a".
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  // A slash at index 0 means the parent is "/", which ends the recursion.
  if (slash != std::string_view::npos && slash > 0) {
    if (auto err = mkdirAll(std::string(trimmed.substr(0, slash)), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", path, e);
  }
  return {};
}

}  // namespace

base::Error BasicFilesystem::MkdirAll(std::string_view name, FileMode perm) {
  auto p = rooted(name);
  if (!p) return p.error();
  return mkdirAll(*p, SystemModeFromFileMode(perm));
}

base::Result<std::unique_ptr<File>> BasicFilesystem::Open(std::string_view name) {
  // The permission is unused because O_RDONLY alone never creates a file.
  return OpenFile(name, O_RDONLY, 0);
}

base::Result<std::unique_ptr<File>> BasicFilesystem::OpenFile(std::string_view name, int flags,
                                                              FileMode perm) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  int fd =
      noEINTR([&] { return ::open(p->c_str(), flags | O_CLOEXEC, SystemModeFromFileMode(perm)); });
  if (fd < 0) return base::Fail(sysErr("open", *p, errno));
  // The file keeps both texts: the caller's name for Name() and the rooted path for errors.
  return std::unique_ptr<File>(std::make_unique<fsFile>(fd, std::string(name), *p));
}

base::Result<std::string> BasicFilesystem::ReadSymlink(std::string_view name) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  // readlink neither reports truncation nor adds a NUL, so only a count below the buffer size
  // proves the target complete. A target of exactly 256 bytes fills the first buffer and is read
  // again with 512.
  for (size_t size = 256;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(p->c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(sysErr("readlink", *p, errno));
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
}

base::Error BasicFilesystem::Remove(std::string_view name) {
  auto p = rooted(name);
  if (!p) return p.error();
  if (::unlink(p->c_str()) == 0) return {};
  // For a directory unlink has failed and rmdir gets its turn, which removes only an empty one. A
  // full directory thus reports rmdir's ENOTEMPTY, not unlink's error.
  int e = errno;
  if (::rmdir(p->c_str()) == 0) return {};
  // Report the rmdir failure unless the entry simply was no directory.
  if (errno != ENOTDIR) e = errno;
  return sysErr("remove", *p, e);
}

base::Error BasicFilesystem::RemoveAll(std::string_view name) {
  auto p = rooted(name);
  if (!p) return p.error();
  // The path is absolute, so AT_FDCWD has no effect on it. A missing entry is a success here,
  // unlike in Remove.
  if (int e = removeAllAt(AT_FDCWD, p->c_str()); e != 0) return sysErr("unlinkat", *p, e);
  return {};
}

base::Error BasicFilesystem::Rename(std::string_view oldname, std::string_view newname) {
  auto from = rooted(oldname);
  if (!from) return from.error();
  auto to = rooted(newname);
  if (!to) return to.error();
  // An existing file at the new name is replaced in one step. Moving to another filesystem fails
  // with EXDEV; nothing is copied instead.
  if (::rename(from->c_str(), to->c_str()) != 0) {
    return sysErr("rename " + *from, *to, errno);
  }
  return {};
}

base::Result<std::vector<std::string>> BasicFilesystem::Roots() {
  return std::vector<std::string>{"/"};
}

bool BasicFilesystem::SameFile(const FileInfo& a, const FileInfo& b) {
  auto* fa = dynamic_cast<const fsFileInfo*>(&a);
  auto* fb = dynamic_cast<const fsFileInfo*>(&b);
  if (fa == nullptr || fb == nullptr) return false;
  // Two hard links to one file are the same file by this test, whatever their names.
  return fa->sys().st_dev == fb->sys().st_dev && fa->sys().st_ino == fb->sys().st_ino;
}

base::Result<fs::Usage> BasicFilesystem::Usage(std::string_view name) {
  auto p = rooted(name);
  if (!p) return base::Fail(p.error());
  // statfs counts blocks, which are multiplied by the block size: 1000 blocks of 4096 bytes give
  // 4096000. Both factors are widened to 64 bits first, so large disks don't overflow a narrower
  // type.
  struct statfs st;
  if (noEINTR([&] { return ::statfs(p->c_str(), &st); }) != 0) {
    return base::Fail(sysErr("statfs", *p, errno));
  }
  // Available to this process, not counting the superuser's reserve.
  return fs::Usage{static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize),
                   static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize)};
}

base::Error BasicFilesystem::Walk(std::string_view, const WalkFunc&) {
  return base::NewError("not implemented");
}

}  // namespace tw::fs

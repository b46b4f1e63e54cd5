// Filesystem: one folder root, addressed by folder-relative paths with "/"
// between elements. Every access to a folder's contents goes through one;
// implementations validate each path so that no call reaches outside the
// root. Filesystems are immutable after construction and shared (shared_ptr)
// by the configuration, scanner, model and runners; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tw::fs {

// Permission bits (mask 0777) plus kind and special bits.
using FileMode = uint32_t;
inline constexpr FileMode ModePerm = 0777;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeType =
    ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe | ModeSocket | ModeCharDevice;

// The system mode (st_mode) as a FileMode, and the FileMode's permission,
// set-ID and sticky bits as system mode bits.
FileMode FileModeFromSystem(uint32_t sysMode);
uint32_t SystemModeFromFileMode(FileMode mode);

// One directory entry as a lookup saw it.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;  // base name
  virtual int64_t Size() const = 0;
  virtual FileMode Mode() const = 0;
  virtual base::Time ModTime() const = 0;

  bool IsDir() const { return (Mode() & ModeDir) != 0; }
  bool IsSymlink() const { return (Mode() & ModeSymlink) != 0; }
  bool IsRegular() const {
    return (Mode() & (ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe | ModeSocket)) == 0;
  }
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

// An open file, owned by whoever opened it. Read ends with base::ErrEOF;
// Write writes all of the buffer or fails. Not for concurrent use, except
// ReadAt and WriteAt, which leave the file position alone.
class File : public base::Reader, public base::Writer {
 public:
  virtual base::Error Close() = 0;
  // The name the caller passed to Open, OpenFile or Create, unchanged.
  virtual std::string Name() const = 0;
  // Reads buf.size() bytes at off; fewer only where the file ends (ErrEOF
  // when no byte is left at off).
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<FileInfoPtr> Stat() = 0;
  virtual base::Error Sync() = 0;
  virtual base::Error Truncate(int64_t size) = 0;
  virtual base::Error WriteAt(std::span<const uint8_t> buf, int64_t off) = 0;
};

// Free and total bytes of the volume holding a path.
struct Usage {
  int64_t free = 0;
  int64_t total = 0;
  bool operator==(const Usage&) const = default;
};

// The kind of filesystem; only basic (0) works. Stored in configurations
// as text: "basic" for 0, "unknown" for anything else; reading any text
// gives basic.
struct FilesystemType {
  int32_t value = 0;
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Sets basic whatever the text is; never fails.
  base::Error UnmarshalText(std::string_view text);
  bool operator==(const FilesystemType&) const = default;
};
inline constexpr FilesystemType FilesystemTypeBasic{0};

// What Watch reports: a folder-relative path and what happened to it.
enum class EventType : int { NonRemove = 1, Remove = 2, Mixed = 3 };
// "non-remove", "remove", "mixed"; any other value is a bug.
std::string EventTypeString(EventType t);

struct Event {
  std::string name;
  EventType type = EventType::NonRemove;
  bool operator==(const Event&) const = default;
};

// The ignore filter a watch takes. Both calls take the matcher's own lock,
// so several threads may use one matcher at once.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // True when the folder-relative path is not to be watched.
  virtual bool ShouldIgnore(std::string_view path) = 0;
  // True when ignored directories may be left out whole.
  virtual bool SkipIgnoredDirs() = 0;
};

// Walk's callback: the folder-relative path, its entry (null when examining
// it failed) and the error met there. Returning SkipDir for a directory
// skips its contents.
using WalkFunc =
    std::function<base::Error(const std::string& path, const FileInfoPtr& info, base::Error err)>;

// Glob's answer: the matches found, and the error that ended the search
// (matches found before a pattern error are kept).
struct GlobResult {
  std::vector<std::string> matches;
  base::Error err;
};

class BasicFilesystem;

class Filesystem {
 public:
  virtual ~Filesystem() = default;

  virtual base::Error Chmod(std::string_view name, FileMode mode) = 0;
  virtual base::Error Chtimes(std::string_view name, const base::Time& atime,
                              const base::Time& mtime) = 0;
  // Creates or truncates, for reading and writing (0666 before the umask).
  virtual base::Result<std::unique_ptr<File>> Create(std::string_view name) = 0;
  // Only name is rooted; the target text is stored as given.
  virtual base::Error CreateSymlink(std::string_view target, std::string_view name) = 0;
  // Entry names in the order the system lists them, without "." and "..".
  virtual base::Result<std::vector<std::string>> DirNames(std::string_view name) = 0;
  virtual GlobResult Glob(std::string_view pattern) = 0;
  virtual base::Error Hide(std::string_view name) = 0;
  virtual base::Result<FileInfoPtr> Lstat(std::string_view name) = 0;
  // What Lstat(name) answers just after this filesystem's Walk reported
  // `walked` for name: the walk's own look-up, as fresh as a second one,
  // with what a wrapper changes in Lstat's answer applied. A wrapper that
  // neither changes Lstat nor walks by it keeps this default: a second look-up.
  virtual base::Result<FileInfoPtr> LstatWalked(std::string_view name, const FileInfoPtr& walked) {
    (void)walked;
    return Lstat(name);
  }
  virtual base::Error Mkdir(std::string_view name, FileMode perm) = 0;
  // The disk's filesystem whose files this one opens, stats and reads
  // unchanged, for readers that go to the disk directly; none when a layer
  // changes or watches what those give (the default).
  virtual BasicFilesystem* ReadsFrom() { return nullptr; }
  virtual base::Error MkdirAll(std::string_view name, FileMode perm) = 0;
  virtual base::Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
  // flags are the system's open flags (O_RDWR | O_CREAT | O_EXCL, ...).
  virtual base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                                       FileMode perm) = 0;
  virtual base::Result<std::string> ReadSymlink(std::string_view name) = 0;
  virtual base::Error Remove(std::string_view name) = 0;
  // A missing path is success; otherwise the first error met.
  virtual base::Error RemoveAll(std::string_view name) = 0;
  // Replaces an existing file at newname.
  virtual base::Error Rename(std::string_view oldname, std::string_view newname) = 0;
  virtual base::Result<std::vector<std::string>> Roots() = 0;
  virtual bool SameFile(const FileInfo& a, const FileInfo& b) = 0;
  virtual base::Result<FileInfoPtr> Stat(std::string_view name) = 0;
  virtual bool SymlinksSupported() = 0;
  virtual FilesystemType Type() = 0;
  virtual std::string URI() = 0;
  virtual base::Error Unhide(std::string_view name) = 0;
  virtual base::Result<fs::Usage> Usage(std::string_view name) = 0;
  virtual base::Error Walk(std::string_view root, const WalkFunc& fn) = 0;
  // Starts watching name (recursively) until ctx is done; events arrive on
  // the returned channel, which is never closed. Paths for which the matcher
  // (may be null) says ShouldIgnore, and the program's internal and
  // temporary names, are not reported. With ignorePerms, attribute changes
  // are not watched.
  virtual base::Result<std::shared_ptr<base::Chan<Event>>> Watch(std::string_view name,
                                                                 std::shared_ptr<Matcher> matcher,
                                                                 const base::Context& ctx,
                                                                 bool ignorePerms) = 0;
};

// The one way to make a Filesystem. Never fails: an unusable type gives a
// filesystem whose every operation fails.
std::shared_ptr<Filesystem> NewFilesystem(FilesystemType type, std::string_view root);

extern const base::Error ErrInvalidFilename;  // "filename is invalid"
extern const base::Error ErrNotRelative;      // "not a relative path"
extern const base::Error SkipDir;             // "skip this directory"
extern const base::Error ErrBadPattern;       // "syntax error in pattern"

// Tests of the system error inside a filesystem operation's error.
bool IsExist(const base::Error& err);       // file exists, directory not empty
bool IsNotExist(const base::Error& err);    // no such file or directory
bool IsPermission(const base::Error& err);  // permission denied, operation not permitted

}  // namespace tw::fs

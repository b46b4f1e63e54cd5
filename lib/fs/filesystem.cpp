/*
 * Builds the stack of layers that callers use as a filesystem, and holds the mode conversions and
 * error tests that go with the interface. NewFilesystem picks a base by type, then adds the walk
 * layer and, when debugging is on, the log layer. Which of the two lies outside decides whether a
 * walk is logged as one call or as its single look-ups.
 */
#include "fs/filesystem.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/basicfs.h"
#include "fs/debug.h"
#include "fs/errorfs.h"
#include "fs/logfs.h"
#include "fs/walkfs.h"

namespace tw::fs {

const base::Error ErrInvalidFilename = base::NewError("filename is invalid");
const base::Error ErrNotRelative = base::NewError("not a relative path");
const base::Error SkipDir = base::NewError("skip this directory");
const base::Error ErrBadPattern = base::NewError("syntax error in pattern");

// For example, 0100644 becomes plain 0644, and 041777 becomes ModeDir | ModeSticky | 0777.
FileMode FileModeFromSystem(uint32_t sysMode) {
  FileMode m = sysMode & ModePerm;
  // The kind is a number within S_IFMT, not a set of flags: S_IFBLK (060000) contains the bit of
  // S_IFDIR (040000), so testing single bits would take a block device for a directory.
  switch (sysMode & S_IFMT) {
    case S_IFBLK:
      m |= ModeDevice;
      break;
    case S_IFCHR:
      // Both bits are set, so tests for ModeDevice, such as the one in IsRegular, cover character
      // devices too.
      m |= ModeDevice | ModeCharDevice;
      break;
    case S_IFDIR:
      m |= ModeDir;
      break;
    case S_IFIFO:
      m |= ModeNamedPipe;
      break;
    case S_IFLNK:
      m |= ModeSymlink;
      break;
    case S_IFSOCK:
      m |= ModeSocket;
      break;
    // A regular file is marked by having no kind bit; an unlisted kind comes out the same way.
    default:
      break;
  }
  if (sysMode & S_ISUID) m |= ModeSetuid;
  if (sysMode & S_ISGID) m |= ModeSetgid;
  if (sysMode & S_ISVTX) m |= ModeSticky;
  return m;
}

// Kind bits are dropped, so ModeDir | 0755 gives 0755 and a round trip loses the kind.
uint32_t SystemModeFromFileMode(FileMode mode) {
  uint32_t m = mode & ModePerm;
  if (mode & ModeSetuid) m |= S_ISUID;
  if (mode & ModeSetgid) m |= S_ISGID;
  if (mode & ModeSticky) m |= S_ISVTX;
  return m;
}

std::string FilesystemType::String() const { return value == 0 ? "basic" : "unknown"; }

base::Error FilesystemType::UnmarshalText(std::string_view) {
  value = FilesystemTypeBasic.value;
  return {};
}

std::string EventTypeString(EventType t) {
  switch (t) {
    case EventType::NonRemove:
      return "non-remove";
    case EventType::Remove:
      return "remove";
    case EventType::Mixed:
      return "mixed";
  }
  // Reached only by values outside the enum, such as a cast 0 or 4.
  base::Bug("Unknown event type");
}

std::shared_ptr<Filesystem> NewFilesystem(FilesystemType type, std::string_view root) {
  std::shared_ptr<Filesystem> fs;
  if (type == FilesystemTypeBasic) {
    fs = std::make_shared<BasicFilesystem>(root);
  } else {
    l().Debugln("Unknown filesystem", type.String(), root);
    // The failing filesystem is wrapped below like a working one, so its walks also run through
    // the walk layer.
    fs = newErrorFilesystem(
        base::NewError("filesystem with type " + type.String() + " does not exist."), type,
        std::string(root));
  }
  // The wrapping is fixed now; switching the facilities later changes only
  // which lines existing wrappers write.
  if (walkLogger().IsDebugging()) return newWalkFilesystem(newLogFilesystem(std::move(fs)));
  // Here the log layer is outside and sees only the Walk call itself. The check above comes first,
  // so walkfs decides the order when both facilities are on.
  if (l().IsDebugging()) return newLogFilesystem(newWalkFilesystem(std::move(fs)));
  return newWalkFilesystem(std::move(fs));
}

bool IsExist(const base::Error& err) {
  int e = err.Errno();
  return e == EEXIST || e == ENOTEMPTY;
}

bool IsNotExist(const base::Error& err) { return err.Errno() == ENOENT; }

bool IsPermission(const base::Error& err) {
  int e = err.Errno();
  return e == EACCES || e == EPERM;
}

}  // namespace tw::fs

// BasicFilesystem: the Filesystem that touches the disk, rooted at one
// directory. Made only through NewFilesystem (which wraps it); the folder
// watch and the tests use this header for the root texts. Holds two texts
// and a share of the watch backend, fixed at construction, and nothing
// open; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "fs/filesystem.h"

namespace tw::fs {

class watchBackend;

class BasicFilesystem final : public Filesystem {
 public:
  // Cleans the root, expands "~", makes it absolute and resolves its
  // symbolic links; each step keeps the previous text when it fails.
  // Watches go to the process-wide watch tree.
  explicit BasicFilesystem(std::string_view root);
  // The same, with watches going to the given backend (tests).
  BasicFilesystem(std::string_view root, std::shared_ptr<watchBackend> backend);

  base::Error Chmod(std::string_view name, FileMode mode) override;
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override;
  base::Result<std::unique_ptr<File>> Create(std::string_view name) override;
  base::Error CreateSymlink(std::string_view target, std::string_view name) override;
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override;
  GlobResult Glob(std::string_view pattern) override;
  base::Error Hide(std::string_view name) override;
  base::Result<FileInfoPtr> Lstat(std::string_view name) override;
  // The walk's look-up is this filesystem's Lstat.
  base::Result<FileInfoPtr> LstatWalked(std::string_view, const FileInfoPtr& walked) override {
    return walked;
  }
  base::Error Mkdir(std::string_view name, FileMode perm) override;
  BasicFilesystem* ReadsFrom() override { return this; }
  base::Error MkdirAll(std::string_view name, FileMode perm) override;
  base::Result<std::unique_ptr<File>> Open(std::string_view name) override;
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                               FileMode perm) override;
  base::Result<std::string> ReadSymlink(std::string_view name) override;
  base::Error Remove(std::string_view name) override;
  base::Error RemoveAll(std::string_view name) override;
  base::Error Rename(std::string_view oldname, std::string_view newname) override;
  base::Result<std::vector<std::string>> Roots() override;
  bool SameFile(const FileInfo& a, const FileInfo& b) override;
  base::Result<FileInfoPtr> Stat(std::string_view name) override;
  bool SymlinksSupported() override { return true; }
  FilesystemType Type() override { return FilesystemTypeBasic; }
  std::string URI() override { return root_; }
  base::Error Unhide(std::string_view name) override;
  base::Result<fs::Usage> Usage(std::string_view name) override;
  base::Error Walk(std::string_view root, const WalkFunc& fn) override;
  base::Result<std::shared_ptr<base::Chan<Event>>> Watch(std::string_view name,
                                                         std::shared_ptr<Matcher> matcher,
                                                         const base::Context& ctx,
                                                         bool ignorePerms) override;

  // One directory, listed and held open while its entries are looked up
  // relative to it: the system then resolves one name per look-up instead
  // of the whole path. For the walk of this component; holds one
  // descriptor until destroyed.
  class OpenDir {
   public:
    OpenDir(void* dir, std::string path, std::vector<std::string> names)
        : dir_(dir), path_(std::move(path)), names_(std::move(names)) {}
    ~OpenDir();
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    // The entry names in listing order, as DirNames gives them.
    const std::vector<std::string>& names() const { return names_; }
    // Lstat of the entry `name` (one name of names()), with Lstat's errors.
    base::Result<FileInfoPtr> Lstat(const std::string& name) const;
    // The entry `name` (one name of names()) opened and listed as
    // OpenDirectory would, relative to this one; a symbolic link there
    // fails, as it is never walked into.
    base::Result<std::unique_ptr<OpenDir>> OpenSub(const std::string& name) const;
    // Whether `info` (an Lstat of the disk) describes sub, which OpenSub
    // made.
    static bool Describes(const FileInfo& info, const OpenDir& sub);
    // Whether the entry `name` is still sub, which OpenSub made of it: not
    // renamed or replaced since.
    bool Holds(const std::string& name, const OpenDir& sub) const;

   private:
    // Whether st, a stat of the disk, is of this directory (one OpenSub made).
    bool isSelf(const struct stat& st) const;

    void* const dir_;  // the DIR
    const std::string path_;
    const std::vector<std::string> names_;
    // Set by OpenSub: which directory it is.
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
  };
  // Lists name as DirNames does and keeps it open.
  base::Result<std::unique_ptr<OpenDir>> OpenDirectory(std::string_view name);

  // What a file's stat says of its contents: unchanged while these are.
  struct FileStamp {
    int64_t size = 0;
    int64_t modSec = 0;
    uint32_t modNsec = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // One file of ReadSmallFiles: name and buffer in, the rest out.
  struct SmallRead {
    std::string_view name;   // folder-relative
    std::span<uint8_t> buf;  // at most this many bytes are read
    // Every step went through; otherwise the file is to be read the usual
    // way, which reports what failed.
    bool ok = false;
    size_t n = 0;     // bytes read
    FileStamp after;  // size and modification time once read
  };
  // Reads many small files at once, each as Open, one Read, File::Stat and
  // Close would: the opens, reads and closes of up to 16 files go to the
  // system in one call each (io_uring), the stats one by one. False, with
  // nothing read, where the system offers no such batches; then it never
  // will.
  bool ReadSmallFiles(std::span<SmallRead> files);

  // The absolute root, ending in "/".
  const std::string& root() const { return root_; }
  // The root with every symbolic link resolved, ending in "/".
  const std::string& rootSymlinkEvaluated() const { return rootSymlinkEvaluated_; }
  // Roots a folder-relative path under rootSymlinkEvaluated().
  base::Result<std::string> rootedSymlinkEvaluated(std::string_view rel) const;

 private:
  base::Result<std::string> rooted(std::string_view rel) const;

  // Set at construction, never changed.
  std::string root_;
  std::string rootSymlinkEvaluated_;
  std::shared_ptr<watchBackend> watchBackend_;
};

// The entry description the basic filesystem returns: the system's status
// record of the entry and its base name.
class fsFileInfo final : public FileInfo {
 public:
  fsFileInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return st_.st_size; }
  FileMode Mode() const override { return FileModeFromSystem(st_.st_mode); }
  base::Time ModTime() const override;
  const struct stat& sys() const { return st_; }

 private:
  std::string name_;
  struct stat st_;
};

// The interrupted-call retry of lstat: at most 10 attempts; after the n-th
// attempt fails with EINTR, pauses n ms. `call` returns 0 or an errno.
// A template: the walk makes one call per entry, and a std::function
// would allocate for each.
template <typename Call, typename Pause>
int lstatRetry(const Call& call, const Pause& pause) {
  int err = 0;
  for (int attempt = 1; attempt <= 10; attempt++) {
    err = call();
    if (err != EINTR) return err;
    pause(base::Milliseconds(attempt));
  }
  return err;
}

// Path pattern matching of one name against one pattern element: "*", "?",
// bracket classes with ranges and "^", backslash escapes. Sets *bad (and
// answers false) for a malformed pattern, found as soon as the name is
// compared with the malformed part.
bool matchElement(std::string_view pattern, std::string_view name, bool* bad);

}  // namespace tw::fs

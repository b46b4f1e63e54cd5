/*
 * Answers every call from three values stored at construction, without looking at a path or
 * touching a disk. Calls that return base::Error copy err_, and calls that return a Result go
 * through fail(). Queries that cannot report an error give fixed answers instead. LstatWalked and
 * ReadsFrom keep their defaults, so the first fails through Lstat and the second offers no disk
 * filesystem.
 */
#include "fs/errorfs.h"

namespace tw::fs {

namespace {

class errorFilesystem final : public Filesystem {
 public:
  errorFilesystem(base::Error err, FilesystemType type, std::string uri)
      : err_(std::move(err)), fsType_(type), uri_(std::move(uri)) {}

  base::Error Chmod(std::string_view, FileMode) override { return err_; }
  base::Error Chtimes(std::string_view, const base::Time&, const base::Time&) override {
    return err_;
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view) override { return fail(); }
  base::Error CreateSymlink(std::string_view, std::string_view) override { return err_; }
  base::Result<std::vector<std::string>> DirNames(std::string_view) override { return fail(); }
  // The error travels beside an empty match list, so callers must look at err to tell this from a
  // search that found nothing.
  GlobResult Glob(std::string_view) override { return {{}, err_}; }
  base::Error Hide(std::string_view) override { return err_; }
  base::Result<FileInfoPtr> Lstat(std::string_view) override { return fail(); }
  base::Error Mkdir(std::string_view, FileMode) override { return err_; }
  base::Error MkdirAll(std::string_view, FileMode) override { return err_; }
  base::Result<std::unique_ptr<File>> Open(std::string_view) override { return fail(); }
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view, int, FileMode) override {
    return fail();
  }
  base::Result<std::string> ReadSymlink(std::string_view) override { return fail(); }
  base::Error Remove(std::string_view) override { return err_; }
  base::Error RemoveAll(std::string_view) override { return err_; }
  base::Error Rename(std::string_view, std::string_view) override { return err_; }
  base::Result<std::vector<std::string>> Roots() override { return fail(); }
  // False even for an entry compared with itself.
  bool SameFile(const FileInfo&, const FileInfo&) override { return false; }
  base::Result<FileInfoPtr> Stat(std::string_view) override { return fail(); }
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return fsType_; }
  std::string URI() override { return uri_; }
  base::Error Unhide(std::string_view) override { return err_; }
  base::Result<fs::Usage> Usage(std::string_view) override { return fail(); }
  // Returns without ever calling the callback; a callback call during a walk comes from a layer
  // above.
  base::Error Walk(std::string_view, const WalkFunc&) override { return err_; }
  base::Result<std::shared_ptr<base::Chan<Event>>> Watch(std::string_view, std::shared_ptr<Matcher>,
                                                         const base::Context&, bool) override {
    return fail();
  }

 private:
  // std::unexpected converts to a Result of any value type, so one helper serves files, names,
  // entries and channels alike.
  std::unexpected<base::Error> fail() const { return base::Fail(err_); }

  // Set at construction.
  const base::Error err_;
  const FilesystemType fsType_;
  const std::string uri_;
};

}  // namespace

// err must hold a real failure: with an empty one, Remove or Mkdir would report success having
// done nothing.
std::shared_ptr<Filesystem> newErrorFilesystem(base::Error err, FilesystemType type,
                                               std::string uri) {
  return std::make_shared<errorFilesystem>(std::move(err), type, std::move(uri));
}

}  // namespace tw::fs

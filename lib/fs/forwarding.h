// ForwardingFilesystem hands every operation to the filesystem it wraps.
// Wrappers derive from it and override only what they change. It owns a
// share of the wrapped filesystem; safe from any thread when that one is.
#pragma once

#include <memory>

#include "fs/filesystem.h"

namespace tw::fs {

// The wrapped object runs a forwarded call on itself, so an override here changes that one
// operation and not its relatives: a wrapper that changes Lstat alone still gets the wrapped
// filesystem's own Stat and Walk. LstatWalked and ReadsFrom are not overridden here and keep what
// Filesystem defines; a wrapper that wants the wrapped object's answer overrides them, as MtimeFS
// does.
class ForwardingFilesystem : public Filesystem {
 public:
  // next must not be null: it is stored unchecked and the methods dereference it. The caller may
  // keep its own share and go on using the wrapped filesystem directly, past the wrapper.
  explicit ForwardingFilesystem(std::shared_ptr<Filesystem> next) : next_(std::move(next)) {}

  base::Error Chmod(std::string_view name, FileMode mode) override {
    return next_->Chmod(name, mode);
  }
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override {
    return next_->Chtimes(name, atime, mtime);
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view name) override {
    return next_->Create(name);
  }
  base::Error CreateSymlink(std::string_view target, std::string_view name) override {
    return next_->CreateSymlink(target, name);
  }
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    return next_->DirNames(name);
  }
  GlobResult Glob(std::string_view pattern) override { return next_->Glob(pattern); }
  base::Error Hide(std::string_view name) override { return next_->Hide(name); }
  base::Result<FileInfoPtr> Lstat(std::string_view name) override { return next_->Lstat(name); }
  base::Error Mkdir(std::string_view name, FileMode perm) override {
    return next_->Mkdir(name, perm);
  }
  base::Error MkdirAll(std::string_view name, FileMode perm) override {
    return next_->MkdirAll(name, perm);
  }
  base::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    return next_->Open(name);
  }
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                               FileMode perm) override {
    return next_->OpenFile(name, flags, perm);
  }
  base::Result<std::string> ReadSymlink(std::string_view name) override {
    return next_->ReadSymlink(name);
  }
  base::Error Remove(std::string_view name) override { return next_->Remove(name); }
  base::Error RemoveAll(std::string_view name) override { return next_->RemoveAll(name); }
  base::Error Rename(std::string_view oldname, std::string_view newname) override {
    return next_->Rename(oldname, newname);
  }
  base::Result<std::vector<std::string>> Roots() override { return next_->Roots(); }
  bool SameFile(const FileInfo& a, const FileInfo& b) override { return next_->SameFile(a, b); }
  base::Result<FileInfoPtr> Stat(std::string_view name) override { return next_->Stat(name); }
  bool SymlinksSupported() override { return next_->SymlinksSupported(); }
  FilesystemType Type() override { return next_->Type(); }
  std::string URI() override { return next_->URI(); }
  base::Error Unhide(std::string_view name) override { return next_->Unhide(name); }
  // The return type is written fs::Usage because inside the class the plain name Usage means this
  // method.
  base::Result<fs::Usage> Usage(std::string_view name) override { return next_->Usage(name); }
  base::Error Walk(std::string_view root, const WalkFunc& fn) override {
    return next_->Walk(root, fn);
  }
  base::Result<std::shared_ptr<base::Chan<Event>>> Watch(std::string_view name,
                                                         std::shared_ptr<Matcher> matcher,
                                                         const base::Context& ctx,
                                                         bool ignorePerms) override {
    // matcher arrives by value, so this share is moved on rather than copied and is null here
    // afterwards.
    return next_->Watch(name, std::move(matcher), ctx, ignorePerms);
  }

 protected:
  // Derived wrappers reach the wrapped filesystem through this; calling their own method of the
  // same name instead would recurse without end. The reference holds only while some owner keeps
  // the filesystem alive.
  Filesystem& next() { return *next_; }

 private:
  // The pointer cannot be reseated, so concurrent calls read it without a lock.
  const std::shared_ptr<Filesystem> next_;  // set at construction
};

}  // namespace tw::fs

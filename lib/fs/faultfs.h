// Tests only: FaultFS, a filesystem over another that injects failures per
// operation and path, on the filesystem's own operations and on the files
// opened through it. A hook runs before the call it matches and may change
// the disk first (swap an entry in at the right moment); an error it
// returns fails the call without reaching the wrapped filesystem. Every
// call is counted. Safe from any thread; hooks run without the fake's lock
// and may call the fake.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/forwarding.h"

namespace tw::fs::testutil {

enum class FaultOp {
  Chmod,
  Chtimes,
  Create,
  CreateSymlink,
  DirNames,
  Glob,
  Hide,
  Lstat,
  Mkdir,
  MkdirAll,
  Open,
  OpenFile,
  ReadSymlink,
  Remove,
  RemoveAll,
  Rename,  // matched by the old name
  Stat,
  Unhide,
  Usage,
  Walk,
  // On files opened through the fake, matched by the name they were opened
  // with.
  FileClose,
  FileRead,
  FileReadAt,
  FileSeek,
  FileStat,
  FileSync,
  FileTruncate,
  FileWrite,
  FileWriteAt,
};

class FaultFS final : public ForwardingFilesystem {
 public:
  // Runs before a matching call; an error fails the call with it.
  using Hook = std::function<base::Error(FaultOp op, std::string_view path)>;

  explicit FaultFS(std::shared_ptr<Filesystem> next)
      : ForwardingFilesystem(std::move(next)), s_(std::make_shared<state>()) {}

  // Adds a hook for op on path (on every path when path is empty) for the
  // next `times` matching calls (every call when negative). Of several
  // hooks that match a call, the one added last runs.
  void Inject(FaultOp op, std::string path, Hook hook, int times = -1) {
    std::lock_guard lk(s_->mu);
    s_->hooks.push_back({op, std::move(path), std::move(hook), times});
  }
  // Fails op on path with err.
  void Fail(FaultOp op, std::string path, base::Error err, int times = -1) {
    Inject(
        op, std::move(path), [err](FaultOp, std::string_view) { return err; }, times);
  }
  // Drops every hook; the counts stay.
  void Clear() {
    std::lock_guard lk(s_->mu);
    s_->hooks.clear();
  }
  // Calls of op made so far, on path (on any path when empty).
  int Calls(FaultOp op, std::string_view path = {}) const {
    std::lock_guard lk(s_->mu);
    int n = 0;
    for (const auto& [key, count] : s_->calls) {
      if (key.first == op && (path.empty() || key.second == path)) n += count;
    }
    return n;
  }

  base::Error Chmod(std::string_view name, FileMode mode) override {
    if (auto e = s_->check(FaultOp::Chmod, name)) return e;
    return ForwardingFilesystem::Chmod(name, mode);
  }
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override {
    if (auto e = s_->check(FaultOp::Chtimes, name)) return e;
    return ForwardingFilesystem::Chtimes(name, atime, mtime);
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Create, name)) return base::Fail(e);
    return wrap(ForwardingFilesystem::Create(name));
  }
  base::Error CreateSymlink(std::string_view target, std::string_view name) override {
    if (auto e = s_->check(FaultOp::CreateSymlink, name)) return e;
    return ForwardingFilesystem::CreateSymlink(target, name);
  }
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    if (auto e = s_->check(FaultOp::DirNames, name)) return base::Fail(e);
    return ForwardingFilesystem::DirNames(name);
  }
  GlobResult Glob(std::string_view pattern) override {
    if (auto e = s_->check(FaultOp::Glob, pattern)) return {{}, e};
    return ForwardingFilesystem::Glob(pattern);
  }
  base::Error Hide(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Hide, name)) return e;
    return ForwardingFilesystem::Hide(name);
  }
  base::Result<FileInfoPtr> Lstat(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Lstat, name)) return base::Fail(e);
    return ForwardingFilesystem::Lstat(name);
  }
  base::Error Mkdir(std::string_view name, FileMode perm) override {
    if (auto e = s_->check(FaultOp::Mkdir, name)) return e;
    return ForwardingFilesystem::Mkdir(name, perm);
  }
  base::Error MkdirAll(std::string_view name, FileMode perm) override {
    if (auto e = s_->check(FaultOp::MkdirAll, name)) return e;
    return ForwardingFilesystem::MkdirAll(name, perm);
  }
  base::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Open, name)) return base::Fail(e);
    return wrap(ForwardingFilesystem::Open(name));
  }
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                               FileMode perm) override {
    if (auto e = s_->check(FaultOp::OpenFile, name)) return base::Fail(e);
    return wrap(ForwardingFilesystem::OpenFile(name, flags, perm));
  }
  base::Result<std::string> ReadSymlink(std::string_view name) override {
    if (auto e = s_->check(FaultOp::ReadSymlink, name)) return base::Fail(e);
    return ForwardingFilesystem::ReadSymlink(name);
  }
  base::Error Remove(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Remove, name)) return e;
    return ForwardingFilesystem::Remove(name);
  }
  base::Error RemoveAll(std::string_view name) override {
    if (auto e = s_->check(FaultOp::RemoveAll, name)) return e;
    return ForwardingFilesystem::RemoveAll(name);
  }
  base::Error Rename(std::string_view oldname, std::string_view newname) override {
    if (auto e = s_->check(FaultOp::Rename, oldname)) return e;
    return ForwardingFilesystem::Rename(oldname, newname);
  }
  base::Result<FileInfoPtr> Stat(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Stat, name)) return base::Fail(e);
    return ForwardingFilesystem::Stat(name);
  }
  base::Error Unhide(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Unhide, name)) return e;
    return ForwardingFilesystem::Unhide(name);
  }
  base::Result<fs::Usage> Usage(std::string_view name) override {
    if (auto e = s_->check(FaultOp::Usage, name)) return base::Fail(e);
    return ForwardingFilesystem::Usage(name);
  }
  base::Error Walk(std::string_view root, const WalkFunc& fn) override {
    if (auto e = s_->check(FaultOp::Walk, root)) return e;
    return ForwardingFilesystem::Walk(root, fn);
  }

 private:
  struct hookEntry {
    FaultOp op;
    std::string path;
    Hook hook;
    int left;
  };
  // Shared with the files opened through the fake, which may outlive it.
  struct state {
    base::Error check(FaultOp op, std::string_view path) {
      Hook hook;
      {
        std::lock_guard lk(mu);
        calls[{op, std::string(path)}]++;
        for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
          if (it->op != op || it->left == 0 || !(it->path.empty() || it->path == path)) continue;
          if (it->left > 0) it->left--;
          hook = it->hook;
          break;
        }
      }
      return hook ? hook(op, path) : base::Error();
    }
    mutable std::mutex mu;
    std::vector<hookEntry> hooks;
    std::map<std::pair<FaultOp, std::string>, int> calls;
  };

  class faultFile final : public File {
   public:
    faultFile(std::unique_ptr<File> f, std::shared_ptr<state> s)
        : f_(std::move(f)), s_(std::move(s)), name_(f_->Name()) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      if (auto e = s_->check(FaultOp::FileRead, name_)) return base::Fail(e);
      return f_->Read(buf);
    }
    base::Error Write(std::span<const uint8_t> buf) override {
      if (auto e = s_->check(FaultOp::FileWrite, name_)) return e;
      return f_->Write(buf);
    }
    base::Error Close() override {
      if (auto e = s_->check(FaultOp::FileClose, name_)) {
        (void)f_->Close();  // the descriptor goes either way
        return e;
      }
      return f_->Close();
    }
    std::string Name() const override { return f_->Name(); }
    base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
      if (auto e = s_->check(FaultOp::FileReadAt, name_)) return base::Fail(e);
      return f_->ReadAt(buf, off);
    }
    base::Result<int64_t> Seek(int64_t offset, int whence) override {
      if (auto e = s_->check(FaultOp::FileSeek, name_)) return base::Fail(e);
      return f_->Seek(offset, whence);
    }
    base::Result<FileInfoPtr> Stat() override {
      if (auto e = s_->check(FaultOp::FileStat, name_)) return base::Fail(e);
      return f_->Stat();
    }
    base::Error Sync() override {
      if (auto e = s_->check(FaultOp::FileSync, name_)) return e;
      return f_->Sync();
    }
    base::Error Truncate(int64_t size) override {
      if (auto e = s_->check(FaultOp::FileTruncate, name_)) return e;
      return f_->Truncate(size);
    }
    base::Error WriteAt(std::span<const uint8_t> buf, int64_t off) override {
      if (auto e = s_->check(FaultOp::FileWriteAt, name_)) return e;
      return f_->WriteAt(buf, off);
    }

   private:
    const std::unique_ptr<File> f_;
    const std::shared_ptr<state> s_;
    const std::string name_;
  };

  base::Result<std::unique_ptr<File>> wrap(base::Result<std::unique_ptr<File>> f) {
    if (!f) return f;
    return std::unique_ptr<File>(std::make_unique<faultFile>(std::move(*f), s_));
  }

  const std::shared_ptr<state> s_;
};

}  // namespace tw::fs::testutil

// Tests only: CaseFoldingFS, a filesystem over another whose directories
// fold case, as casefold ext4, vfat, exFAT and CIFS do. Each element of a
// name that is not in its directory finds the entry that differs from it in
// case only; listings show the entries as they are stored, and a rename onto
// the entry itself changes only its stored case. With foldCase off names
// pass as they are; `meanwhile` runs after each successful rename, standing
// for another writer in the folder. Set both before use; then safe from any
// thread when the wrapped filesystem is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fs/folding.h"
#include "fs/forwarding.h"

namespace tw::fs::testutil {

class CaseFoldingFS final : public ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;

  base::Error Chmod(std::string_view name, FileMode mode) override {
    return next().Chmod(resolve(name), mode);
  }
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override {
    return next().Chtimes(resolve(name), atime, mtime);
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view name) override {
    return next().Create(resolve(name));
  }
  base::Error CreateSymlink(std::string_view target, std::string_view name) override {
    return next().CreateSymlink(target, resolve(name));
  }
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    return next().DirNames(resolve(name));
  }
  base::Result<FileInfoPtr> Lstat(std::string_view name) override {
    return next().Lstat(resolve(name));
  }
  base::Error Mkdir(std::string_view name, FileMode perm) override {
    return next().Mkdir(resolve(name), perm);
  }
  base::Error MkdirAll(std::string_view name, FileMode perm) override {
    return next().MkdirAll(resolve(name), perm);
  }
  base::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    return next().Open(resolve(name));
  }
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                               FileMode perm) override {
    return next().OpenFile(resolve(name), flags, perm);
  }
  base::Result<std::string> ReadSymlink(std::string_view name) override {
    return next().ReadSymlink(resolve(name));
  }
  base::Error Remove(std::string_view name) override { return next().Remove(resolve(name)); }
  base::Error RemoveAll(std::string_view name) override { return next().RemoveAll(resolve(name)); }
  base::Error Rename(std::string_view from, std::string_view to) override {
    const std::string f = resolve(from), t = resolve(to);
    // Onto the entry itself, a rename changes only the stored case.
    std::string target = t;
    if (t == f) {
      const size_t dirEnd = f.rfind('/');
      const size_t baseStart = to.rfind('/');
      target = (dirEnd == std::string::npos ? std::string() : f.substr(0, dirEnd + 1)) +
               std::string(baseStart == std::string_view::npos ? to : to.substr(baseStart + 1));
    }
    auto err = next().Rename(f, target);
    if (!err && meanwhile) meanwhile();
    return err;
  }
  base::Result<FileInfoPtr> Stat(std::string_view name) override {
    return next().Stat(resolve(name));
  }

  bool foldCase = true;
  std::function<void()> meanwhile;

 private:
  // The stored spelling of name, element by element, as far as its entries
  // exist; the rest as written.
  std::string resolve(std::string_view name) {
    if (!foldCase || next().Lstat(name)) return std::string(name);
    std::string out;
    bool found = true;
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string_view::npos) end = name.size();
      std::string elem(name.substr(start, end - start));
      if (found && !elem.empty() && elem != "." && elem != "..") {
        const std::string dir = out.empty() ? "." : out;
        if (!next().Lstat(out.empty() ? elem : out + "/" + elem)) {
          found = false;
          if (auto entries = next().DirNames(dir)) {
            for (const auto& e : *entries) {
              if (UnicodeLowercase(e) == UnicodeLowercase(elem)) {
                elem = e;
                found = true;
                break;
              }
            }
          }
        }
      }
      out += (out.empty() ? "" : "/") + elem;
      start = end + 1;
    }
    return out;
  }
};

}  // namespace tw::fs::testutil

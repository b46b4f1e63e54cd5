#include "fs/walkfs.h"

#include "fs/basicfs.h"
#include "fs/forwarding.h"
#include "fs/util.h"

namespace tw::fs {

namespace {

// Below this many directories open at once the walk looks entries up
// relative to their open directory; deeper ones go by path, so that a deep
// tree cannot use up the process's descriptors.
constexpr int kMaxOpenDirs = 32;

class walkFilesystem final : public ForwardingFilesystem {
 public:
  explicit walkFilesystem(std::shared_ptr<Filesystem> next)
      : ForwardingFilesystem(next), basic_(dynamic_cast<BasicFilesystem*>(next.get())) {}

  base::Error Walk(std::string_view root, const WalkFunc& fn) override {
    auto info = next().Lstat(root);
    if (!info) return fn(std::string(root), nullptr, info.error());
    return walk(std::string(root), *info, fn, 0);
  }

  // The walk looks entries up through the wrapped filesystem's Lstat.
  base::Result<FileInfoPtr> LstatWalked(std::string_view name, const FileInfoPtr& walked) override {
    return next().LstatWalked(name, walked);
  }

 private:
  // Visits path, then (pre-order) its entries in listing order. Entries are
  // examined with Lstat, so symbolic links are never followed.
  base::Error walk(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn,
                   int depth) {
    auto canon = Canonicalize(path);
    if (!canon) return canon.error();
    const std::string& p = *canon;
    if (auto err = fn(p, info, {})) {
      if (info->IsDir() && err == SkipDir) return {};
      return err;
    }
    // The folder root is listed even when it does not show as a directory.
    if (!info->IsDir() && p != ".") return {};

    std::unique_ptr<BasicFilesystem::OpenDir> dir;
    std::vector<std::string> names;
    if (basic_ != nullptr && depth < kMaxOpenDirs) {
      auto opened = basic_->OpenDirectory(p);
      if (!opened) return fn(p, info, opened.error());
      dir = std::move(*opened);
    } else {
      auto listed = next().DirNames(p);
      if (!listed) return fn(p, info, listed.error());
      names = std::move(*listed);
    }
    std::string child;
    for (const auto& name : dir ? dir->names() : names) {
      child = cleanPath(p + "/" + name);
      auto childInfo = dir ? dir->Lstat(name) : next().Lstat(child);
      if (!childInfo) {
        if (auto err = fn(child, nullptr, childInfo.error()); err && err != SkipDir) return err;
        continue;
      }
      if (auto err = walk(child, *childInfo, fn, depth + 1)) {
        if (!(*childInfo)->IsDir() || err != SkipDir) return err;
      }
    }
    return {};
  }

  // The wrapped filesystem when it is the disk's own, which can look
  // entries up relative to their directory; null otherwise.
  BasicFilesystem* const basic_;
};

}  // namespace

std::shared_ptr<Filesystem> newWalkFilesystem(std::shared_ptr<Filesystem> next) {
  return std::make_shared<walkFilesystem>(std::move(next));
}

}  // namespace tw::fs

#include "fs/walkfs.h"

#include "fs/forwarding.h"
#include "fs/util.h"

namespace tw::fs {

namespace {

class walkFilesystem final : public ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;

  base::Error Walk(std::string_view root, const WalkFunc& fn) override {
    auto info = next().Lstat(root);
    if (!info) return fn(std::string(root), nullptr, info.error());
    return walk(std::string(root), *info, fn);
  }

 private:
  // Visits path, then (pre-order) its entries in listing order. Entries are
  // examined with Lstat, so symbolic links are never followed.
  base::Error walk(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn) {
    auto canon = Canonicalize(path);
    if (!canon) return canon.error();
    const std::string& p = *canon;
    if (auto err = fn(p, info, {})) {
      if (info->IsDir() && err == SkipDir) return {};
      return err;
    }
    // The folder root is listed even when it does not show as a directory.
    if (!info->IsDir() && p != ".") return {};
    auto names = next().DirNames(p);
    if (!names) return fn(p, info, names.error());
    for (const auto& name : *names) {
      std::string child = cleanPath(p + "/" + name);
      auto childInfo = next().Lstat(child);
      if (!childInfo) {
        if (auto err = fn(child, nullptr, childInfo.error()); err && err != SkipDir) return err;
        continue;
      }
      if (auto err = walk(child, *childInfo, fn)) {
        if (!(*childInfo)->IsDir() || err != SkipDir) return err;
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Filesystem> newWalkFilesystem(std::shared_ptr<Filesystem> next) {
  return std::make_shared<walkFilesystem>(std::move(next));
}

}  // namespace tw::fs

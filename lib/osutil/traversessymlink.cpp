/*
 * Walks the canonical path from its first component down and stops at the first prefix that is not
 * a plain directory.
 */
#include "osutil/traversessymlink.h"

#include "fs/util.h"

namespace tw::osutil {

const base::Error ErrTraversesSymlink = base::NewError("traverses symlink");
const base::Error ErrNotADirectory = base::NewError("not a directory");

base::Error TraversesSymlink(fs::Filesystem& fs, std::string_view path) {
  auto canon = fs::Canonicalize(path);
  if (!canon) return canon.error();
  if (*canon == ".") return {};
  size_t end = 0;
  while (end != std::string::npos) {
    // For "a/b/c" the prefixes are "a", "a/b" and, once find returns npos, the whole path, so the
    // last component must be a directory too.
    end = canon->find('/', end + 1);
    std::string prefix = canon->substr(0, end);
    auto info = fs.Lstat(prefix);
    if (!info) {
      // Nothing can exist below a missing prefix.
      if (fs::IsNotExist(info.error())) return {};
      return info.error();
    }
    if ((*info)->IsSymlink()) {
      return base::NewErrorWithCause("traverses symlink: " + prefix, ErrTraversesSymlink);
    }
    if (!(*info)->IsDir()) {
      return base::NewErrorWithCause("not a directory: " + prefix, ErrNotADirectory);
    }
  }
  return {};
}

}  // namespace tw::osutil

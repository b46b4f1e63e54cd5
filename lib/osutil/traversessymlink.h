// TraversesSymlink: whether a folder-relative path passes through a
// symbolic link or a file on its way down, so that writing there would land
// outside the folder or fail. Any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "fs/filesystem.h"

namespace tw::osutil {

// Causes of the errors below, for base::Is; the errors' texts are
// "traverses symlink: <path>" and "not a directory: <path>" with the prefix
// at which the test stopped.
extern const base::Error ErrTraversesSymlink;
extern const base::Error ErrNotADirectory;

// Checks every prefix of path from the top; a missing prefix passes.
base::Error TraversesSymlink(fs::Filesystem& fs, std::string_view path);

}  // namespace tw::osutil

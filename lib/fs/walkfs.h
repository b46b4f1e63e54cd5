// The walking wrapper: adds Walk to any filesystem, from its Lstat and
// DirNames. NewFilesystem always puts it around the implementation.
// Internal to the component; holds no mutable state, safe from any thread.
#pragma once

#include <memory>

#include "fs/filesystem.h"

namespace tw::fs {

std::shared_ptr<Filesystem> newWalkFilesystem(std::shared_ptr<Filesystem> next);

}  // namespace tw::fs

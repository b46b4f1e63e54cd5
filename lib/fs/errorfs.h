// The filesystem of an unusable type: every operation fails with one error.
// Internal to the component; immutable, safe from any thread.
#pragma once

#include <memory>

#include "fs/filesystem.h"

namespace tw::fs {

std::shared_ptr<Filesystem> newErrorFilesystem(base::Error err, FilesystemType type,
                                               std::string uri);

}  // namespace tw::fs

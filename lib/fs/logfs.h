// The logging wrapper: hands every operation on and writes one debug line of
// the facility "fs" with its arguments and results. Internal to the
// component; holds no mutable state, safe from any thread.
#pragma once

#include <memory>

#include "fs/filesystem.h"

namespace tw::fs {

std::shared_ptr<Filesystem> newLogFilesystem(std::shared_ptr<Filesystem> next);

}  // namespace tw::fs

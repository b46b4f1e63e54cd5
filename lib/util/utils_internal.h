// Seams of util for its own tests; nothing outside lib/util includes this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::util::internal {

using FileReader = std::function<base::Result<std::string>(const std::string& path)>;

// ConsistentRead with the whole-file reader given.
base::Result<std::string> ConsistentRead(const std::string& path, int attempts,
                                         const FileReader& readFile);

}  // namespace tw::util::internal

namespace tw::util::mount {
struct MountPoint;
namespace internal {
// The mount table at path, read through readFile.
base::Result<std::vector<MountPoint>> List(const std::string& path,
                                           const util::internal::FileReader& readFile);
}  // namespace internal
}  // namespace tw::util::mount

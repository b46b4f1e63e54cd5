// The mounted file systems as the kernel lists them in /proc/mounts.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::util::mount {

// One line of the mount table, fields in file order.
struct MountPoint {
  std::string Device;
  std::string Path;  // as the kernel writes it ("\040" for a blank)
  std::string Type;
  std::vector<std::string> Opts;
  int64_t Freq = 0;
  int64_t Pass = 0;
};

// The records of /proc/mounts in file order, or the first error: a table
// that changed at every read ("could not get consistent content of …"), a
// line of other than six fields ("wrong number of fields (expected 6, got
// N): <line>"), a fifth or sixth field that is not a decimal number.
base::Result<std::vector<MountPoint>> List();

// The records of a mount table's text.
base::Result<std::vector<MountPoint>> Parse(std::string_view content);

}  // namespace tw::util::mount

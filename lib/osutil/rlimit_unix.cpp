/*
 * Raises the soft limit with setrlimit, skipping the call when there is nothing to gain.
 */
#include <sys/resource.h>

#include <cerrno>

#include "osutil/process.h"

namespace tw::osutil {

std::pair<int64_t, base::Error> MaximizeOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {0, base::SysError("getrlimit", errno)};
  if (lim.rlim_cur >= lim.rlim_max) return {static_cast<int64_t>(lim.rlim_cur), {}};
  const auto old = static_cast<int64_t>(lim.rlim_cur);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return {old, base::SysError("setrlimit", errno)};
  // Read back, so that the caller gets the limit in force and not merely the one asked for.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {0, base::SysError("getrlimit", errno)};
  return {static_cast<int64_t>(lim.rlim_cur), {}};
}

}  // namespace tw::osutil

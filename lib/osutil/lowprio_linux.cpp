#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "osutil/process.h"

namespace tw::osutil {

namespace {

constexpr int kNiceness = 11;
// A process at this niceness or more is already low enough.
constexpr int kAlreadyLowNiceness = 9;
// ioprio_set(IOPRIO_WHO_PROCESS, 0, best effort (class 2 << 13) | level 5)
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioBestEffortLevel5 = (2 << 13) | 5;

}  // namespace

base::Error SetLowPriority() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice >= kAlreadyLowNiceness) return {};

  pid_t pgid = ::getpgid(0);
  if (pgid < 0) return base::Wrap(base::ErrnoError(errno), "get process group");
  if (pgid != ::getpid() && ::setpgid(0, 0) != 0) {
    return base::Wrap(base::ErrnoError(errno), "set process group");
  }
  if (::setpriority(PRIO_PGRP, 0, kNiceness) != 0) {
    return base::Wrap(base::ErrnoError(errno), "set niceness");
  }
  // The system call number is the one of the architecture we run on.
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioBestEffortLevel5) != 0) {
    return base::Wrap(base::ErrnoError(errno), "set I/O priority");
  }
  return {};
}

}  // namespace tw::osutil

/*
 * Checks priority and limit changes inside forked children, because a process cannot always undo
 * them. Each child's lambda returns 0 on success or the number of the step that failed. That
 * number travels back as the exit code, which the parent then checks.
 */
#include "osutil/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace tw::osutil {
namespace {

// Runs fn in a child process, so that changes to the process's priority,
// group and limits stay there; returns the child's exit code (fn's result).
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers inherited from the parent.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally and differs from every step number used below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int ioprio() { return static_cast<int>(::syscall(SYS_ioprio_get, 1, 0)); }

TEST(SetLowPriority, ANicedProcessIsLeftAlone) {
  int code = inChild([] {
    if (::setpriority(PRIO_PROCESS, 0, 10) != 0) return 1;
    pid_t group = ::getpgrp();
    int before = ioprio();
    if (SetLowPriority()) return 2;
    if (::getpgrp() != group) return 3;
    // getpriority can return -1 as a real niceness, so errno has to be cleared first to tell a
    // failure apart.
    errno = 0;
    if (::getpriority(PRIO_PROCESS, 0) != 10 || errno != 0) return 4;
    if (ioprio() != before) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(SetLowPriority, LowersTheGroupAndTheIOPriority) {
  int code = inChild([] {
    if (::setpriority(PRIO_PROCESS, 0, 0) != 0) return 1;  // needs privilege when niced
    if (auto err = SetLowPriority()) return 2;
    if (::getpgrp() != ::getpid()) return 3;
    errno = 0;
    if (::getpriority(PRIO_PGRP, 0) != 11 || errno != 0) return 4;
    // The class sits above bit 13 and the level below it: (2 << 13) | 5 is 16389.
    if (ioprio() != ((2 << 13) | 5)) return 5;
    return 0;
  });
  if (code == 1) GTEST_SKIP() << "cannot run the child at niceness 0";
  EXPECT_EQ(code, 0);
}

TEST(MaximizeOpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  int code = inChild([] {
    struct rlimit lim {
      64, 4096
    };
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
    auto [n, err] = MaximizeOpenFileLimit();
    if (err || n != 4096) return 2;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != 4096) return 3;
    // The second call takes the branch for a soft limit already at the hard one.
    auto [again, err2] = MaximizeOpenFileLimit();
    if (err2 || again != 4096) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tw::osutil

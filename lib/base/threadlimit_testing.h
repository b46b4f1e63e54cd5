// Tests only: running code where the system refuses new threads, as a
// process limit on the daemon's account does once outside input has used
// them up. The check runs in a death test's child, started afresh, which
// switches to an account of its own (the limit counts an account's threads
// and does not bind root), so the limit reaches neither the test program
// nor anything else on the machine. Without root the test is skipped.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/clock.h"

namespace tw::base::testing {

// Threads of this process now.
inline int CountThreads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

// Lets the process start `more` threads beyond those it runs now; false
// when the limit cannot be set. Stays within the headroom the switch left.
inline bool AllowNewThreads(int more) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NPROC, &r) != 0) return false;
  const auto want = static_cast<rlim_t>(CountThreads() + more);
  if (want > r.rlim_max) return false;
  r.rlim_cur = want;
  return ::setrlimit(RLIMIT_NPROC, &r) == 0;
}

namespace internal {

// Room above the first allowance that AllowNewThreads may grant later.
inline constexpr int kThreadHeadroom = 64;

// Switches to an account that runs nothing else (one per process, so that
// tests run side by side do not share a count) and sets its limit.
inline bool limitNewThreads(int more) {
  const auto uid = static_cast<uid_t>(60000 + ::getpid() % 5000);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return false;
  const auto hard = static_cast<rlim_t>(CountThreads() + more + kThreadHeadroom);
  rlimit r{hard, hard};
  if (::setrlimit(RLIMIT_NPROC, &r) != 0) return false;
  return AllowNewThreads(more);
}

}  // namespace internal

// Runs check in a child process that may start only `more` threads beyond
// those it runs when check begins; the test fails unless check returns
// true. The child reports on stderr, which the failure shows. Call it as
// the test's last statement: it skips the test without root.
inline void ExpectUnderThreadLimit(int more, const std::function<bool()>& check) {
  if (::geteuid() != 0) GTEST_SKIP() << "limiting threads needs root to switch accounts";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The process's clock starts its thread on first use (a log line's
        // time); a daemon's runs from its start.
        (void)RealClock().Now();
        if (!internal::limitNewThreads(more)) {
          std::fprintf(stderr, "cannot limit the threads of the process\n");
          std::_Exit(2);
        }
        const bool ok = check();
        std::fflush(stderr);
        // Skips the leak check at exit, which itself needs a thread.
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// For checks: reports what failed on stderr.
inline bool Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what.c_str());
  return ok;
}

}  // namespace tw::base::testing

// Test support for the blocking profile: knowing that another thread is
// asleep in a wait, without timed sleeps deciding the outcome.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tw::base::testutil {

inline pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread tid of this process sleeps in the kernel (state S);
// false after ten seconds. The caller makes sure the thread's next sleep is
// the wait it means.
inline bool WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 10000; i++) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (comm) S ...": the state follows the last ')'.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace tw::base::testutil

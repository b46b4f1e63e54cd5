/*
 * Runs chosen tests of the current program in a new network namespace that has only loopback.
 * RunInLoopbackNamespace forks; the child enters the namespace, sets a marker variable and
 * executes the same binary with a gtest filter, while the parent waits and reports the exit
 * status. InLoopbackNamespace looks for that marker in the new process.
 */
#include "httpclient/loopbacknetns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tw::httpclient::testing {

namespace {

constexpr std::string_view kChildVar = "TW_LOOPBACK_NETNS";
// The child's exit code when it could not make the namespace.
constexpr int kUnavailable = 77;

bool writeFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

}  // namespace

// Allocates nothing: a forked child of a threaded program may call it.
bool EnterLoopbackNamespace() {
  // Works alone with enough privilege; otherwise a user namespace is made along with it. The ids
  // are read first, because inside that namespace they are unmapped.
  if (::unshare(CLONE_NEWNET) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    char map[64];
    // Without privilege the kernel refuses gid_map until setgroups is denied.
    writeFile("/proc/self/setgroups", "deny");
    // Maps one id to itself: for user 1000 the text is "1000 1000 1".
    std::snprintf(map, sizeof map, "%u %u 1", uid, uid);
    writeFile("/proc/self/uid_map", map);
    std::snprintf(map, sizeof map, "%u %u 1", gid, gid);
    writeFile("/proc/self/gid_map", map);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace starts with loopback down. The current flags are read so that only IFF_UP is
  // added.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

bool CanMakeLoopbackNamespace() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // Done in a child so the caller stays in its own namespace.
  if (pid == 0) ::_exit(EnterLoopbackNamespace() ? 0 : kUnavailable);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool InLoopbackNamespace() { return std::getenv(std::string(kChildVar).c_str()) != nullptr; }

NamespaceRun RunInLoopbackNamespace(const std::string& gtestFilter,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  NamespaceRun run;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    run.why = "cannot find the test program";
    return run;
  }
  exe[n] = '\0';
  std::string filter = "--gtest_filter=" + gtestFilter;
  pid_t pid = ::fork();
  if (pid < 0) {
    run.why = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    if (!EnterLoopbackNamespace()) ::_exit(kUnavailable);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv(std::string(kChildVar).c_str(), "1", 1);
    char* argv[] = {exe, filter.data(), nullptr};
    ::execv(exe, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) {
    run.why = "cannot make a network namespace here (needs root or user namespaces)";
    return run;
  }
  run.made = true;
  // A child killed by a signal reports 128 plus its number, so signal 11 gives 139.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace tw::httpclient::testing

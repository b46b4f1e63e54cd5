// Test support: runs some of the current test program's tests again in a
// child process inside a network namespace of its own whose only interface
// is loopback, so a request that bypasses a fake cannot leave the machine
// and names resolve nowhere. The child's tests check InLoopbackNamespace
// and skip elsewhere. Call from the test's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tw::httpclient::testing {

struct NamespaceRun {
  bool made = false;  // false: namespaces cannot be made here (why says so)
  int exitCode = -1;  // of the child's test run; 0 when its tests passed
  std::string why;
};

// Runs the tests matching gtestFilter in the namespace with the extra
// environment variables.
NamespaceRun RunInLoopbackNamespace(
    const std::string& gtestFilter,
    const std::vector<std::pair<std::string, std::string>>& env = {});

// True inside such a child.
bool InLoopbackNamespace();

// Moves the calling process into a new network namespace whose only
// interface is loopback, up. For a forked child before exec; false when
// namespaces cannot be made here.
bool EnterLoopbackNamespace();
// Whether EnterLoopbackNamespace can succeed here (tried in a child).
bool CanMakeLoopbackNamespace();

}  // namespace tw::httpclient::testing

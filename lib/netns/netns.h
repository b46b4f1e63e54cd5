// Test support: two network namespaces joined by a veth pair, for tests
// that need a real network with broadcast and multicast (discovery beacons,
// daemons that find each other) without touching the machine's own. Side 0
// has 10.77.0.1/24 and fd77::1/64 on "veth0", side 1 10.77.0.2/24 and
// fd77::2/64 on "veth1"; both have loopback up, and IPv6 addresses are
// usable at once (no duplicate-address detection). Made with the "ip"
// command (iproute2) as root; where that is impossible Make says why and
// the test skips. Tests only; every operation is safe from any thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tw::netns {

class VethPair {
 public:
  static constexpr int kSides = 2;

  // The pair, or why this machine cannot make one (not root, no "ip"
  // command, namespaces not allowed); a test skips with that text.
  static base::Result<std::unique_ptr<VethPair>> Make();
  // Deletes both namespaces, and with them the veth pair. Whatever still
  // runs inside must have ended.
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const std::string& Name(int side) const { return names_.at(side); }
  std::string Interface(int side) const { return "veth" + std::to_string(side); }
  std::string IPv4(int side) const { return "10.77.0." + std::to_string(side + 1); }
  std::string IPv6(int side) const { return "fd77::" + std::to_string(side + 1); }

  // Runs fn on a new thread inside the side's namespace and waits for it.
  // Threads that fn starts stay in the namespace (and so do their sockets).
  void Run(int side, const std::function<void()>& fn) const;
  // Moves the calling thread into the namespace.
  base::Error Enter(int side) const;
  // The namespace, open while the pair lives: a forked child enters it with
  // setns(fd, CLONE_NEWNET) before it executes a program.
  int Fd(int side) const { return fds_.at(side); }

 private:
  VethPair() = default;
  base::Error setUp();

  std::array<std::string, kSides> names_;
  std::array<int, kSides> fds_{-1, -1};
  std::array<bool, kSides> made_{false, false};
};

}  // namespace tw::netns

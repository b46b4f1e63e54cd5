/*
 * Builds and tears down two network namespaces linked by a veth pair, by running the ip command
 * and by entering a namespace on a short-lived thread. Make checks for root and for the command,
 * picks the names and lets setUp work in order: namespaces with their sysctls, the link, the
 * addresses, and a wait for link-local addresses. setUp records what it has made as it goes, and
 * the destructor undoes just that, also after a failure halfway.
 */
#include "netns/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "exec/exec.h"

namespace tw::netns {

namespace {

std::atomic<int> counter{0};

// Runs ip with its output thrown away, so the full command line goes into the error to show which
// step failed.
base::Error ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  exec::Command cmd{.args = args, .out = exec::Stdio::kNull, .err = exec::Stdio::kNull};
  if (auto err = exec::Run(cmd)) {
    return base::Wrap(err, fmt::format("{}", fmt::join(args, " ")));
  }
  return {};
}

// Writes a sysctl of the calling thread's network namespace.
bool writeSysctl(const std::string& path, const char* value) {
  std::ofstream f(path);
  f << value;
  // Closing flushes the buffered value, so a write that the kernel refuses shows up in fail() only
  // after this.
  f.close();
  return !f.fail();
}

// True once the interface has an IPv6 link-local address.
bool hasLinkLocal(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    if (ifname != a->ifa_name) continue;
    auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    found = IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

base::Result<std::unique_ptr<VethPair>> VethPair::Make() {
  if (::geteuid() != 0) {
    return base::Fail(base::NewError("making network namespaces needs root (ip netns)"));
  }
  if (auto p = exec::LookPath("ip"); !p) {
    return base::Fail(base::Wrap(p.error(), "the ip command of iproute2 is missing"));
  }
  auto pair = std::unique_ptr<VethPair>(new VethPair());
  // Process id and counter keep the names apart between processes and between the pairs of one
  // process: pid 812 with counter 0 gives tw812n0a and tw812n0b.
  const int n = counter++;
  for (int side = 0; side < kSides; side++) {
    pair->names_[side] = fmt::format("tw{}n{}{}", ::getpid(), n, side == 0 ? 'a' : 'b');
  }
  // On failure the pair goes out of scope here, and its destructor removes whatever setUp had
  // made.
  if (auto err = pair->setUp()) return base::Fail(err);
  return pair;
}

base::Error VethPair::setUp() {
  for (int side = 0; side < kSides; side++) {
    if (auto err = ip({"netns", "add", names_[side]})) return err;
    // Set before the open, so that the namespace is deleted even when the open fails.
    made_[side] = true;
    fds_[side] = ::open(("/run/netns/" + names_[side]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fds_[side] < 0) return base::SysError("open /run/netns/" + names_[side], errno);
    // Addresses usable at once: no duplicate-address detection on the
    // interfaces made from now on.
    bool ok = true;
    // Must come before the link is made, because an interface takes over the default settings when
    // it is created.
    Run(side, [&] {
      ok = writeSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0") &&
           writeSysctl("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
    });
    if (!ok) return base::NewError("switching off duplicate-address detection failed");
  }
  if (auto err = ip({"-n", names_[0], "link", "add", Interface(0), "type", "veth", "peer", "name",
                     Interface(1), "netns", names_[1]})) {
    return err;
  }
  for (int side = 0; side < kSides; side++) {
    const std::string& ns = names_[side];
    for (auto args : std::vector<std::vector<std::string>>{
             {"-n", ns, "addr", "add", IPv4(side) + "/24", "dev", Interface(side)},
             {"-n", ns, "addr", "add", IPv6(side) + "/64", "dev", Interface(side), "nodad"},
             {"-n", ns, "link", "set", "lo", "up"},
             {"-n", ns, "link", "set", Interface(side), "up"}}) {
      if (auto err = ip(args)) return err;
    }
  }
  for (int side = 0; side < kSides; side++) {
    bool ready = false;
    Run(side, [&] {
      // At most 500 tries 10 ms apart, about five seconds for a side.
      for (int i = 0; i < 500 && !ready; i++) {
        ready = hasLinkLocal(Interface(side));
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    if (!ready) return base::NewError("the veth pair got no IPv6 link-local address");
  }
  return {};
}

VethPair::~VethPair() {
  for (int side = 0; side < kSides; side++) {
    if (fds_[side] >= 0) ::close(fds_[side]);
    if (made_[side]) (void)ip({"netns", "del", names_[side]});
  }
}

base::Error VethPair::Enter(int side) const {
  if (::setns(fds_.at(side), CLONE_NEWNET) != 0) return base::SysError("setns", errno);
  return {};
}

void VethPair::Run(int side, const std::function<void()>& fn) const {
  // setns changes the network of the calling thread only, so a separate thread leaves the caller's
  // network alone. The join below keeps the captured references valid for as long as the thread
  // runs.
  std::thread t([&] {
    if (Enter(side)) std::abort();  // a test must never run in the wrong network
    fn();
  });
  t.join();
}

}  // namespace tw::netns

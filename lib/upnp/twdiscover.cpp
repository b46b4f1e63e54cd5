// The searches: one multicast search per interface and device type, and
// the fallback that sends the search from each of the interface's
// addresses when the multicast search found nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/fd.h"
#include "upnp/debug.h"
#include "upnp/internal.h"

namespace tw::upnp {

namespace {

using steady = std::chrono::steady_clock;

// inet_pton reads dotted IPv4 text only, so destinationIP has to be an address, not a host name.
sockaddr_in destination(const Options& opts) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(opts.destinationPort));
  const std::string ip = opts.destinationIP.empty() ? kSSDPGroup : opts.destinationIP;
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  return to;
}

// Sends the search; false (after the line a failure deserves) when it
// could not go out. A search without time left fails as a time-out would,
// silently.
bool send(int fd, const std::string& msg, steady::time_point deadline, const Options& opts,
          const std::string& failureLine) {
  // With a time-out of 0 the deadline has already come when this runs, so such a search puts
  // nothing on the wire.
  if (steady::now() >= deadline) return false;
  const sockaddr_in to = destination(opts);
  if (::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    l().Debugln(failureLine, base::SysError("sendto", errno));
    return false;
  }
  return true;
}

std::optional<net::IP> sourceIP(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    return net::IPFromBytes(std::span(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4));
  }
  if (from.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    return net::IPFromBytes(std::span(reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16));
  }
  return std::nullopt;
}

}  // namespace

// Reads until the deadline rather than stopping at the first answer, since several gateways may
// answer one search. The result counts services handed to found, not datagrams, so refused answers
// add nothing. parseResponse runs inside this loop: a description fetch begun just before the
// deadline ends after it.
int readAnswers(int fd, const std::string& deviceType, steady::time_point deadline,
                const Options& opts, const Found& found) {
  int count = 0;
  for (auto now = steady::now(); now < deadline; now = steady::now()) {
    pollfd p{fd, POLLIN, 0};
    // Rounded up: with 0.4 ms left, truncation would make poll's time-out 0 and the loop would
    // spin until the deadline; ceil waits 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      l().Infoln("UPnP read:", base::SysError("poll", errno));
      break;
    }
    if (ready == 0) continue;
    std::vector<char> buf(kMaxDatagram);  // a fresh buffer for each answer
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      l().Infoln("UPnP read:", base::SysError("recvfrom", errno));
      break;
    }
    auto src = sourceIP(from);
    if (!src) continue;
    auto services = parseResponse(deviceType, std::string_view(buf.data(), static_cast<size_t>(n)),
                                  *src, opts.limits);
    // A refused answer ends only its own handling, because another gateway's answer may still be
    // waiting.
    if (!services) {
      l().Infoln("UPnP parse:", services.error());
      continue;
    }
    for (auto& s : *services) {
      found(std::move(s));
      // Counted even if the callback then drops the service as a duplicate: discover asks whether
      // this search was answered, not whether the answer was new.
      count++;
    }
  }
  return count;
}

// Runs one search on the calling thread. A failed set-up or send returns at once, without the
// fallback; only a search that went out and brought no service leads to twdiscover. The fallback
// starts a new deadline for each address, so with a 10 s time-out and two usable IPv4 addresses an
// unanswered search takes about 30 s.
void discover(const beacon::NetInterface& intf, const std::string& deviceType,
              base::Duration timeout, const Options& opts, const Found& found) {
  const std::string msg = searchMessage(deviceType, timeout);
  l().Debugln("Starting discovery of device type", deviceType, "on", intf.name);

  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Reads errno when called, so it has to come directly after the call that failed.
  auto listenFailed = [&](const char* what) {
    l().Debugln("UPnP discovery: listening to udp multicast:", base::SysError(what, errno));
  };
  if (fd.get() < 0) return listenFailed("socket");
  // Port 0 lets the kernel pick a free port; gateways send their answers to the port the search
  // came from.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return listenFailed("bind");
  }
  ip_mreqn mreq{};
  ::inet_pton(AF_INET, kSSDPGroup, &mreq.imr_multiaddr);
  // The index names the interface, so the same mreq serves both to join the group and to choose
  // where the search leaves.
  mreq.imr_ifindex = intf.index;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return listenFailed("join group");
  }
  // Without this the routing table would choose the outgoing interface, and the searches of
  // several interfaces could all leave by one.
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) {
    return listenFailed("multicast interface");
  }
  const unsigned char off = 0;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0) {
    return listenFailed("multicast loopback");
  }
  const auto deadline = steady::now() + timeout.Chrono();

  l().Debugln("Sending search request for device type", deviceType, "on", intf.name);
  if (!send(fd.get(), msg, deadline, opts, "UPnP discovery: sending search request:")) return;
  l().Debugln("Listening for UPnP response for device type", deviceType, "on", intf.name);
  const int found_ = readAnswers(fd.get(), deviceType, deadline, opts, found);
  if (found_ == 0) twdiscover(intf, deviceType, timeout, opts, found);
  l().Debugln("Discovery for device type", deviceType, "on", intf.name, "finished.");
}

// Tries the addresses one after another, each with its own socket and the full time-out; a failure
// costs only that address. No group is joined, as the answers come by unicast to the bound
// address.
void twdiscover(const beacon::NetInterface& intf, const std::string& deviceType,
                base::Duration timeout, const Options& opts, const Found& found) {
  const std::string msg = searchMessage(deviceType, timeout);
  l().Debugln("Starting twdiscovery of device type", deviceType, "on", intf.name);
  for (const auto& a : intf.addrs) {
    auto ip = net::IPFromBytes(a.ip);
    if (!ip || ip->IsLoopback()) continue;
    const std::string local = ip->String();
    // The search goes to an IPv4 group: an IPv6 address cannot send it.
    if (!ip->v4) {
      l().Infof("listen interface [{}] address [{}] error {}", intf.name, local, "no IPv4 address");
      continue;
    }
    net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in bindTo{};
    bindTo.sin_family = AF_INET;
    // The v4 check above makes these four bytes, already in network order.
    std::memcpy(&bindTo.sin_addr, ip->Bytes().data(), 4);
    if (fd.get() < 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) {
      l().Infof("listen interface [{}] address [{}] error {}", intf.name, local,
                base::SysError("bind", errno));
      continue;
    }
    const auto deadline = steady::now() + timeout.Chrono();
    l().Debugln("Sending search request for device type", deviceType, "on", intf.name, local);
    if (!send(fd.get(), msg, deadline, opts, "UPnP twdiscovery: sending search request:")) {
      continue;
    }
    l().Debugln("Listening for UPnP response for device type", deviceType, "on", intf.name, local);
    readAnswers(fd.get(), deviceType, deadline, opts, found);
  }
  l().Debugln("twDiscovery for device type", deviceType, "on", intf.name, "finished.");
}

}  // namespace tw::upnp

/*
 * Lists the machine's interfaces, works out broadcast addresses, wraps a UDP socket whose waits
 * can be broken off, and puts a reader and a writer under one supervisor. Outgoing data goes from
 * Send into the inbox; received datagrams go through deliver into the outbox, where Recv takes
 * them. The socket is non-blocking and its waits poll an eventfd beside it, so Wake on another
 * thread ends a pending wait.
 */
#include "beacon/beacon.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "beacon/internal.h"
#include "net/conn.h"

namespace tw::beacon {

const base::Error ErrNoMulticastInterfaces = base::NewError("no multicast interfaces available");
const base::Error ErrStopped = base::NewError("use of closed network connection");

// The logger is built on first use, so code that runs during static initialisation can already
// call l().
const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("beacon", "Multicast and broadcast discovery");
  return f;
}

namespace {
// Calls l() at program start, so the facility is created even if the beacon never logs a line.
[[maybe_unused]] const logger::Logger& registered = l();

// The address bytes in network order. Any family but AF_INET is read as IPv6, so callers must
// filter the family first.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {p, p + 4};
  }
  auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return {p, p + 16};
}

class systemNetwork final : public Network {
 public:
  base::Result<std::vector<NetInterface>> Interfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::Fail(base::SysError("getifaddrs", errno));
    std::vector<NetInterface> out;
    std::map<std::string, size_t> byName;
    // getifaddrs yields one entry per address, so an interface can appear several times. byName
    // maps its name to its place in out: with the entries lo, eth0, lo the third finds index 0 and
    // adds its address there.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      auto [it, added] = byName.try_emplace(a->ifa_name, out.size());
      if (added) {
        NetInterface ni;
        ni.name = a->ifa_name;
        ni.index = static_cast<int>(::if_nametoindex(a->ifa_name));
        ni.flags = a->ifa_flags;
        out.push_back(std::move(ni));
      }
      // Skipped only after the interface was recorded, so one without any IP address is still
      // listed, with empty addrs.
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
      const int fam = a->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) continue;
      out[it->second].addrs.push_back(osutil::IPNet{bytesOf(a->ifa_addr), bytesOf(a->ifa_netmask)});
    }
    ::freeifaddrs(list);
    return out;
  }
};

// True for the 4-byte form and for the 16-byte form ::ffff:a.b.c.d.
bool isIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return true;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

// Not unspecified, loopback, multicast, link-local or the limited broadcast
// address; private ranges count.
bool isGlobalUnicastV4(const uint8_t* a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 127) return false;
  if (a[0] >= 224 && a[0] <= 239) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  return true;
}

}  // namespace

const Network& SystemNetwork() {
  static const systemNetwork n;
  return n;
}

std::vector<uint8_t> bcast(const osutil::IPNet& network) {
  std::vector<uint8_t> out = network.ip;
  if (network.mask.size() > out.size()) return out;
  const size_t offset = out.size() - network.mask.size();
  for (size_t i = 0; i < network.mask.size(); i++) {
    out[offset + i] |= static_cast<uint8_t>(~network.mask[i]);
  }
  return out;
}

std::vector<net::IP> broadcastDestinations(const std::vector<osutil::IPNet>& addrs) {
  std::vector<net::IP> out;
  for (const auto& n : addrs) {
    if (n.ip.size() < 4 || !isIPv4(n.ip)) continue;
    // The IPv4 address is the last 4 bytes in both forms. Duplicates are kept: two addresses in
    // one subnet give the same destination twice.
    if (!isGlobalUnicastV4(n.ip.data() + n.ip.size() - 4)) continue;
    if (auto ip = net::IPFromBytes(bcast(n))) out.push_back(*ip);
  }
  if (out.empty()) out.push_back(*net::ParseIP("255.255.255.255"));
  return out;
}

// ---- udpSocket ----

base::Result<std::unique_ptr<udpSocket>> udpSocket::Open(int family) {
  // Non-blocking, so that all waiting happens in poll, where Wake can end it.
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::SysError("socket", errno));
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("eventfd", e));
  }
  return std::unique_ptr<udpSocket>(new udpSocket(fd, wfd));
}

udpSocket::~udpSocket() {
  ::close(fd_);
  ::close(wakeFd_);
}

base::Error udpSocket::SetInt(int level, int opt, int value, const char* what) {
  if (::setsockopt(fd_, level, opt, &value, sizeof value) != 0) {
    return base::SysError(fmt::format("setsockopt {}", what), errno);
  }
  return {};
}

base::Error udpSocket::Bind(const sockaddr* sa, socklen_t len) {
  if (::bind(fd_, sa, len) != 0) return base::SysError("bind", errno);
  return {};
}

// wait() polls the eventfd without reading it, so after one Wake it stays readable and later waits
// end with ErrStopped too. The write's result can be ignored: it fails with EAGAIN only when the
// counter is full, and then the eventfd is readable anyway.
void udpSocket::Wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

// Waits until the socket is ready, Wake is called or timeoutMs passes; -1 waits without limit. An
// error condition on the socket also counts as ready, and the caller's next system call then
// reports it.
base::Error udpSocket::wait(short events, int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    // A signal restarts the wait with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("poll", errno);
    // Checked before the socket, so a stop wins over a socket that is ready at the same moment.
    if (fds[1].revents != 0) return ErrStopped;
    if (n == 0) return net::ErrDeadline;
    return {};
  }
}

// Tries to send first and waits only when the socket buffer is full, up to 1000 ms for each wait.
// A Wake is therefore noticed only if the send has to wait.
base::Error udpSocket::SendTo(std::span<const uint8_t> data, const sockaddr* sa, socklen_t len) {
  const int timeoutMs = static_cast<int>(kWriteTimeout.Nanoseconds() / 1000000);
  for (;;) {
    if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, sa, len) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SysError("write", errno);
    if (auto err = wait(POLLOUT, timeoutMs)) return err;
  }
}

base::Result<std::pair<size_t, std::string>> udpSocket::RecvFrom(std::span<uint8_t> buf) {
  for (;;) {
    // Waits before each read, so once woken it returns ErrStopped even if datagrams are still
    // queued.
    if (auto err = wait(POLLIN, -1)) return base::Fail(err);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &sl);
    // poll can report a datagram that is gone by the time it is read, so an empty read goes back
    // to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return base::Fail(base::SysError("read", errno));
    // MSG_TRUNC makes recvfrom return the datagram's real length: 1500 bytes read into a 1000-byte
    // buffer give n = 1500, and the cap keeps the result at the 1000 bytes that were stored.
    return std::pair{std::min(static_cast<size_t>(n), buf.size()), sockaddrText(ss)};
  }
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  std::string h = host;
  // A link-local address is ambiguous without its interface. The scope is written as a name, or as
  // a number when the index no longer has one.
  if (a->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(a->sin6_scope_id, name) != nullptr) {
      h += std::string("%") + name;
    } else {
      h += fmt::format("%{}", a->sin6_scope_id);
    }
  }
  return fmt::format("[{}]:{}", h, ntohs(a->sin6_port));
}

// ---- The shell ----

base::SupervisorSpec supervisorSpec(std::string name, base::Clock* clock) {
  return base::SupervisorSpec{.name = std::move(name),
                              .failureThreshold = kFailureThreshold,
                              .failureBackoff = kFailureBackoff,
                              .failureDecay = kFailureDecay,
                              .stopTimeout = kStopTimeout,
                              .clock = clock,
                              .log = [](std::string_view line) { l().Debugln(line); }};
}

std::string textForm(const char* kind, const void* p) { return fmt::format("{}@{}", kind, p); }

// Copies the data, so the caller can reuse its buffer. TrySend does not wait for room, so a user
// who is slow to call Recv cannot hold up the reader.
void deliver(Outbox& outbox, std::span<const uint8_t> data, std::string src) {
  if (!outbox.TrySend(recv{{data.begin(), data.end()}, std::move(src)})) {
    l().Debugln("dropping message");
  }
}

// The supervisor runs the two parts; the shell keeps its own references to them so that Error()
// can ask each for its recorded error.
beaconShell::beaconShell(std::string name, const Options& opts, std::shared_ptr<Inbox> inbox,
                         std::shared_ptr<Outbox> outbox, std::shared_ptr<part> reader,
                         std::shared_ptr<part> writer)
    : supervisor_(supervisorSpec(std::move(name), opts.clock)),
      inbox_(std::move(inbox)),
      outbox_(std::move(outbox)),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {
  supervisor_.Add(reader_);
  supervisor_.Add(writer_);
}

base::Error beaconShell::Error() const {
  if (auto err = reader_->Error()) return err;
  return writer_->Error();
}

base::Result<recv> beaconShell::Recv(const base::Context& ctx) { return outbox_->Recv(ctx); }

base::Error beaconShell::Send(std::vector<uint8_t> data, const base::Context& ctx) {
  return inbox_->Send(std::move(data), ctx);
}

}  // namespace tw::beacon

/*
 * Turns a network name and address text into a listening socket, then hands out its connections
 * until it is closed. Listen parses the address and resolves it, binds a non-blocking descriptor
 * and gives that to a TCPListener. Accept alternates between accept4 and a poll on both the socket
 * and an eventfd, so a deadline or a Close can end the wait. Close and Accept share closed_ and a
 * user count under mu_, and whichever finishes last closes the descriptor.
 */
#include "net/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/addr.h"
#include "net/internal.h"

namespace tw::net {

namespace {

// Opens, binds and listens; the descriptor or the failing step's error.
base::Result<int> listenOn(const sockaddr* sa, socklen_t len, bool v6only) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return base::Fail(base::SysError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int only = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  // Tracks the call in progress, so a port in use reads "bind: address already in use".
  const char* step = "bind";
  if (::bind(fd, sa, len) == 0) {
    step = "listen";
    if (::listen(fd, SOMAXCONN) == 0) return fd;
  }
  // Saved first because close may overwrite errno.
  int e = errno;
  ::close(fd);
  return base::Fail(base::SysError(step, e));
}

// Every interface: dual-stack for "tcp" where the host has IPv6.
base::Result<int> listenAny(std::string_view network, uint16_t port) {
  if (network != "tcp4") {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    auto fd = listenOn(reinterpret_cast<sockaddr*>(&a6), sizeof a6, network == "tcp6");
    // Only a host without IPv6 support falls through to IPv4. Other errors, such as a port in use,
    // are returned as they are, and "tcp6" never falls back.
    if (fd || network == "tcp6" || fd.error().Errno() != EAFNOSUPPORT) return fd;
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = htons(port);
  return listenOn(reinterpret_cast<sockaddr*>(&a4), sizeof a4, false);
}

base::Result<int> openListener(std::string_view network, const std::string& host,
                               const std::string& port) {
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
      rc != 0) {
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc);
    return base::Fail(base::NewError("lookup " + (host.empty() ? port : host) + ": " + why));
  }
  base::Result<int> fd = base::Fail(base::NewError("no suitable address found"));
  // With no host, the lookup serves only to turn the port text into a number; listenAny then picks
  // the address family itself.
  if (host.empty()) {
    uint16_t p = 0;
    if (list->ai_family == AF_INET)
      p = ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port);
    if (list->ai_family == AF_INET6) {
      p = ntohs(reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_port);
    }
    fd = listenAny(network, p);
  } else {
    // Only the first address found is tried. An IPv6 one is bound as IPv6 only.
    fd = listenOn(list->ai_addr, list->ai_addrlen, list->ai_family == AF_INET6);
  }
  ::freeaddrinfo(list);
  return fd;
}

}  // namespace

TCPListener::TCPListener(int fd) : fd_(fd) {
  // Accept depends on EAGAIN from an idle socket; a blocking accept4 would ignore both the
  // deadline and the wake-up.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel for the address because a bind to port 0 gets its real port only then.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    addr_ = sockAddrText(ss, len);
    if (ss.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
}

TCPListener::~TCPListener() {
  Close();
  // Closed after Close, which still writes to it. No Accept may be running by now, as it polls
  // this descriptor.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TCPListener::releaseLocked() {
  if (closed_ && users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<std::unique_ptr<FdConn>> TCPListener::Accept() {
  int fd;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(ErrClosed);
    users_++;
    fd = fd_;
  }
  // Drops the user count on every return path. If Close ran meanwhile, the last Accept to leave
  // closes the socket here.
  struct Release {
    TCPListener* l;
    ~Release() {
      std::lock_guard lk(l->mu_);
      l->users_--;
      l->releaseLocked();
    }
  } release{this};

  while (true) {
    if (closed_) return base::Fail(ErrClosed);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<FdConn>(c);
    // A connection reset before it was taken is the client's affair.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::SysError("accept", errno), "tcp " + addr_));
    }
    int timeoutMs = -1;
    if (int64_t deadline = deadlineNs_.load(); deadline != 0) {
      int64_t left = deadline - nowNs();
      if (left <= 0) return base::Fail(ErrDeadline);
      // Rounds up to whole milliseconds: 1 ns left gives 1, where rounding down would give 0 and
      // spin. The cap keeps the value within int; a longer wait just goes round the loop again.
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    // Nothing reads the eventfd, so once signalled it stays readable and a Close just before this
    // poll still ends it.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, timeoutMs) < 0 && errno != EINTR) {
      return base::Fail(base::SysError("poll", errno));
    }
  }
}

base::Error TCPListener::Close() {
  // Set before the write, so a woken Accept finds closed_ true. Only the first caller gets past
  // this line.
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  std::lock_guard lk(mu_);
  releaseLocked();
  return {};
}

void TCPListener::SetDeadline(const base::Time& t) { deadlineNs_ = t.IsZero() ? 0 : t.UnixNanos(); }

std::string TCPListener::Addr() const { return addr_; }

int TCPListener::Port() const { return port_; }

base::Result<std::unique_ptr<TCPListener>> Listen(std::string_view network,
                                                  std::string_view address) {
  const std::string context = "listen " + std::string(network) + " " + std::string(address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(base::NewError(context + ": unknown network " + std::string(network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return base::Fail(base::Wrap(hp.error(), context));
  // An empty port is looked up as 0, which lets the kernel choose.
  auto fd = openListener(network, hp->first, hp->second.empty() ? "0" : hp->second);
  if (!fd) return base::Fail(base::Wrap(fd.error(), context));
  return std::make_unique<TCPListener>(*fd);
}

}  // namespace tw::net

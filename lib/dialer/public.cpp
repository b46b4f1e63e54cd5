#include "dialer/public.h"

#include <cxxabi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <typeinfo>

#include "dialer/internal.h"
#include "dialer/lookup.h"
#include "net/addr.h"

namespace tw::dialer {

namespace {

using Clock = std::chrono::steady_clock;

// Connects one socket to ai before the deadline; returns the descriptor or
// the failure.
base::Result<int> connectOne(const addrinfo& ai, std::optional<Clock::time_point> deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return base::Fail(base::SysError("socket", errno));
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("connect", e));
  }
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return base::Fail(base::Wrap(net::ErrDeadline, "connect"));
      }
      waitMs = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::SysError("poll", e));
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr == 0) return fd;
    ::close(fd);
    return base::Fail(base::SysError("connect", soErr));
  }
}

}  // namespace

base::Result<std::unique_ptr<net::Conn>> dialDirect(std::string_view network,
                                                    std::string_view address,
                                                    base::Duration timeout) {
  const std::string context = "dial " + std::string(network) + " " + std::string(address);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return base::Fail(base::NewError(context + ": unknown network " + std::string(network)));
  }
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(base::Wrap(hp.error(), context));
  std::optional<Clock::time_point> deadline;
  if (timeout.Nanoseconds() > 0) deadline = Clock::now() + timeout.Chrono();

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string host = hp->first;
  const std::string port = hp->second;
  // Addresses in numbers resolve at once, without a lookup thread.
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* direct = nullptr;
  AddrInfoList list;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &numeric, &direct) == 0) {
    list.reset(direct);
  } else {
    auto resolved = LookupWithin(
        [host, port, hints](addrinfo** out) {
          return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, out);
        },
        host, deadline);
    if (!resolved) return base::Fail(base::Wrap(resolved.error(), context));
    list = std::move(*resolved);
  }
  base::Error last;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(*ai, deadline);
    if (fd) return std::unique_ptr<net::Conn>(std::make_unique<net::FdConn>(*fd));
    last = fd.error();
    if (base::Is(last, net::ErrDeadline)) break;
  }
  if (!last) last = base::NewError("no suitable address found");
  return base::Fail(base::Wrap(last, context));
}

base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) {
  return dialWith(state(), network, address);
}

base::Result<std::unique_ptr<net::Conn>> DialTimeout(std::string_view network,
                                                     std::string_view address,
                                                     base::Duration timeout) {
  return dialTimeoutWith(state(), realEnv, network, address, timeout);
}

namespace {

constexpr int kKeepAliveSeconds = 60;

std::string typeName(const net::Conn& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  return name;
}

// The TCP socket under conn (a proxied connection unwrapped).
base::Result<int> tcpSocket(net::Conn& conn) {
  net::Conn* c = &conn;
  if (auto* proxied = dynamic_cast<dialerConn*>(c)) c = &proxied->Inner();
  if (auto* fd = dynamic_cast<net::FdConn*>(c)) {
    int proto = 0;
    socklen_t len = sizeof proto;
    if (::getsockopt(fd->Fd(), SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 &&
        proto == IPPROTO_TCP) {
      return fd->Fd();
    }
  }
  return base::Fail(base::NewError("unknown connection type " + typeName(*c)));
}

base::Error setInt(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return base::SysError("set " + std::string(what), errno);
  }
  return {};
}

}  // namespace

base::Error SetTCPOptions(net::Conn& conn) {
  auto fd = tcpSocket(conn);
  if (!fd) return fd.error();
  linger lg{.l_onoff = 1, .l_linger = 0};
  if (::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    return base::SysError("set SO_LINGER", errno);
  }
  if (auto err = setInt(*fd, IPPROTO_TCP, TCP_NODELAY, 0, "TCP_NODELAY")) return err;
  // The period is both the idle time before the first probe and the gap
  // between probes.
  if (auto err = setInt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds, "TCP_KEEPIDLE")) {
    return err;
  }
  if (auto err = setInt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds, "TCP_KEEPINTVL")) {
    return err;
  }
  return setInt(*fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
}

bool UsingProxy() { return state().usingProxy; }

base::Result<int> ReleaseSocket(std::unique_ptr<net::Conn> conn) {
  if (auto fd = tcpSocket(*conn); !fd) return base::Fail(fd.error());
  net::Conn* c = conn.get();
  if (auto* proxied = dynamic_cast<dialerConn*>(c)) c = &proxied->Inner();
  return static_cast<net::FdConn*>(c)->Release();
}

base::Error SetTrafficClass(net::Conn& conn, int cls) {
  auto fd = tcpSocket(conn);
  if (!fd) return fd.error();
  return setTrafficClass(*fd, cls);
}

}  // namespace tw::dialer

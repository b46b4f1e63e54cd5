#include "dialer/public.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "dialer/lookup.h"

namespace tw::dialer {

namespace {

base::Error addrError(std::string_view address, std::string_view why) {
  return base::NewError("address " + std::string(address) + ": " + std::string(why));
}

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

// Splits "host:port" or "[host]:port" into its parts.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos)
      return base::Fail(addrError(address, "missing ']' in address"));
    host = address.substr(1, end - 1);
    rest = address.substr(end + 1);
    if (!rest.starts_with(':')) return base::Fail(addrError(address, "missing port in address"));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail(addrError(address, "missing port in address"));
    }
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(addrError(address, "too many colons in address"));
    }
  }
  std::string_view port = rest.substr(1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]:") != std::string_view::npos) {
    return base::Fail(addrError(address, "unexpected bracket or colon in address"));
  }
  return std::pair<std::string, std::string>(host, port);
}

}  // namespace

base::Result<std::unique_ptr<net::Conn>> DialTimeout(std::string_view network,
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
  auto hp = SplitHostPort(address);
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

}  // namespace tw::dialer

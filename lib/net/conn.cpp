/*
 * Gives blocking reads and writes over non-blocking descriptors. Each call tries the system call
 * first and, when it would block, sleeps in poll until the descriptor is ready, the deadline
 * passes or Close signals the eventfd. Close sets closed_ before it signals, so a woken thread
 * finds the flag set. Nothing drains the eventfd, so that one signal also ends later polls. The
 * destructor closes the descriptors, so other threads must have left their calls by then.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "net/internal.h"

namespace tw::net {

int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string sockAddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

const base::Error ErrClosed = base::NewError("use of closed network connection");
const base::Error ErrDeadline = base::NewError("i/o timeout");

namespace {

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  // F_SETFL replaces the whole set of status flags, so the old ones are carried over.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool isSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

FdConn::FdConn(int fd, int writeFd)
    : readFd_(fd), writeFd_(writeFd >= 0 ? writeFd : fd), isSocket_(isSocket(fd)) {
  setNonBlocking(readFd_);
  if (writeFd_ != readFd_) setNonBlocking(writeFd_);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FdConn::~FdConn() {
  if (!released_) {
    Close();
    ::close(readFd_);
    if (writeFd_ != readFd_) ::close(writeFd_);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int FdConn::Release() {
  if (writeFd_ != readFd_) base::Bug("FdConn::Release on a pipe pair");
  // Both flags matter: released_ keeps the destructor from closing the descriptor, and closed_
  // makes a later Close return before it could shut the socket down.
  released_ = true;
  closed_ = true;
  return readFd_;
}

base::Error FdConn::wait(int fd, short events, int64_t deadlineNs) {
  while (true) {
    if (closed_) return ErrClosed;
    int timeoutMs = -1;
    if (deadlineNs != 0) {
      int64_t left = deadlineNs - nowNs();
      if (left <= 0) return ErrDeadline;
      // Rounded up to whole milliseconds: with 1 ns left, (1 + 999999) / 1000000 gives 1, where
      // rounding down would give 0 and spin until the deadline. The cap keeps the value within an
      // int; a longer wait just goes round the loop again.
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    struct pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("poll", errno);
    }
    if (closed_) return ErrClosed;
    // On a timeout n is 0 and the loop works out the time left afresh. Error and hang-up events
    // count as ready too, so the caller's next system call reports them.
    if (n > 0 && p[0].revents != 0) return {};
  }
}

base::Result<size_t> FdConn::Read(std::span<uint8_t> buf) {
  while (true) {
    if (closed_) return base::Fail(ErrClosed);
    ssize_t n = ::read(readFd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return base::Fail(ErrClosed);
      return base::Fail(base::SysError("read", errno));
    }
    // The deadline is looked at only when no data is ready, so bytes already received are returned
    // even after it has passed. It is loaded once per wait.
    if (auto err = wait(readFd_, POLLIN, readDeadlineNs_.load())) return base::Fail(err);
  }
}

base::Error FdConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return ErrClosed;
    // MSG_NOSIGNAL turns the SIGPIPE of a vanished peer into an EPIPE error. It needs send, which
    // works on sockets only, so pipes go through write.
    ssize_t n = isSocket_ ? ::send(writeFd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL)
                          : ::write(writeFd_, buf.data() + done, buf.size() - done);
    if (n > 0) {
      // A short write is normal here, so the loop goes on from the first unsent byte. If a later
      // round fails, part of buf has already gone out and the caller isn't told how much.
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The shutdown in Close makes a send in another thread fail, and this check reports that as
      // ErrClosed rather than as a system error.
      if (closed_) return ErrClosed;
      return base::SysError("write", errno);
    }
    if (auto err = wait(writeFd_, POLLOUT, writeDeadlineNs_.load())) return err;
  }
  return {};
}

base::Error FdConn::Close() {
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // Tell the peer at once; the descriptor itself is closed on destruction,
  // so a thread still inside a call never sees a reused number.
  if (isSocket_) ::shutdown(readFd_, SHUT_RDWR);
  return {};
}

void FdConn::SetReadDeadline(const base::Time& t) {
  readDeadlineNs_ = t.IsZero() ? 0 : t.UnixNanos();
}

void FdConn::SetWriteDeadline(const base::Time& t) {
  writeDeadlineNs_ = t.IsZero() ? 0 : t.UnixNanos();
}

std::string FdConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (!isSocket_ || getsockname(readFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockAddrText(ss, len);
}

std::string FdConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (!isSocket_ || getpeername(readFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockAddrText(ss, len);
}

std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    base::Bug("socketpair failed: " + base::ErrnoText(errno));
  }
  return {std::make_unique<FdConn>(sv[0]), std::make_unique<FdConn>(sv[1])};
}

}  // namespace tw::net

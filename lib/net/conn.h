// Conn: one bidirectional byte stream between two endpoints: a TCP socket,
// later a TLS session or a relay session, or a socketpair in tests. Close may
// be called from any thread and wakes readers and writers blocked in other
// threads; deadlines bound each blocking call. One reader thread and one
// writer thread may use a Conn at the same time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tw::net {

extern const base::Error ErrClosed;    // "use of closed network connection"
extern const base::Error ErrDeadline;  // "i/o timeout"

class Conn : public base::Reader, public base::Writer {
 public:
  // Ends the stream; blocked and later calls fail with ErrClosed. Idempotent.
  virtual base::Error Close() = 0;
  // A zero Time clears the deadline. Deadlines are wall-clock instants.
  virtual void SetReadDeadline(const base::Time& t) = 0;
  virtual void SetWriteDeadline(const base::Time& t) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A Conn over a file descriptor (a socket or a pipe end), which it owns.
class FdConn final : public Conn {
 public:
  // Takes ownership of fd (and of writeFd when given; for pipe pairs).
  explicit FdConn(int fd, int writeFd = -1);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> buf) override;
  base::Error Close() override;
  void SetReadDeadline(const base::Time& t) override;
  void SetWriteDeadline(const base::Time& t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  int Fd() const { return readFd_; }
  // Hands the descriptor (of a single-descriptor Conn) to the caller, who
  // closes it; the Conn is spent, as if closed, and leaves the socket open.
  int Release();

 private:
  // Waits until fd is ready for `events` or the deadline (UnixNano, 0 = none)
  // passes or the Conn is closed.
  base::Error wait(int fd, short events, int64_t deadlineNs);

  const int readFd_;
  const int writeFd_;
  const bool isSocket_;
  int wakeFd_;  // eventfd signalled by Close
  std::atomic<bool> closed_{false};
  bool released_ = false;  // set by Release, before any other thread may call
  std::atomic<int64_t> readDeadlineNs_{0};
  std::atomic<int64_t> writeDeadlineNs_{0};
};

// Two connected FdConns over a Unix socketpair, for tests and benchmarks.
std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>> SocketPair();

}  // namespace tw::net

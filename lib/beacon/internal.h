// What the broadcast and multicast beacons share: the recorded error, a UDP
// socket whose blocking calls a stop can wake, the supervisor's policy and
// the beacon shell around a reader and a writer. Internal to lib/beacon.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "beacon/beacon.h"
#include "logger/logger.h"
#include "sync/sync.h"

namespace tw::beacon {

const logger::Logger& l();

// The last recorded error of a reader or writer; it survives restarts.
class errorHolder {
 public:
  void setError(base::Error err) {
    std::lock_guard lk(mut_);
    err_ = std::move(err);
  }
  base::Error Error() const {
    std::lock_guard lk(mut_);
    return err_;
  }

 private:
  mutable std::mutex mut_;
  base::Error err_;
};

// A UDP socket. Wake (from any thread) ends a blocked or later RecvFrom and
// SendTo with ErrStopped; the owner closes it by destroying it.
class udpSocket {
 public:
  static base::Result<std::unique_ptr<udpSocket>> Open(int family);
  ~udpSocket();
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;

  int fd() const { return fd_; }
  base::Error SetInt(int level, int opt, int value, const char* what);
  base::Error Bind(const sockaddr* sa, socklen_t len);
  // One datagram, waiting at most kWriteTimeout for room (net::ErrDeadline).
  base::Error SendTo(std::span<const uint8_t> data, const sockaddr* sa, socklen_t len);
  // Waits for one datagram; cut to buf's size. Returns its length and the
  // sender's text form.
  base::Result<std::pair<size_t, std::string>> RecvFrom(std::span<uint8_t> buf);
  void Wake();

 private:
  udpSocket(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  base::Error wait(short events, int timeoutMs);
  const int fd_;
  const int wakeFd_;  // an eventfd
};

// The socket a Serve opened, reachable by Stop.
class connHolder {
 public:
  // A stop cancels the context before it wakes the socket, so one that
  // came before the socket was set is seen here.
  void set(udpSocket* s, const base::Context& ctx) {
    sync::LockGuard g(connMut_);
    conn_ = s;
    if (ctx.Done()) s->Wake();
  }
  void clear() {
    sync::LockGuard g(connMut_);
    conn_ = nullptr;
  }
  void wake() {
    sync::LockGuard g(connMut_);
    if (conn_) conn_->Wake();
  }

 private:
  sync::Mutex connMut_;
  udpSocket* conn_ = nullptr;  // guarded by connMut_
};

extern const base::Error ErrStopped;  // "use of closed network connection"

// "192.0.2.1:22027" or "[fe80::1%eth0]:22027".
std::string sockaddrText(const sockaddr_storage& ss);

base::SupervisorSpec supervisorSpec(std::string name, base::Clock* clock);

// "broadcastReader@0x7f..."
std::string textForm(const char* kind, const void* p);

using Inbox = base::Chan<std::vector<uint8_t>>;
using Outbox = base::Chan<recv>;

// Offers a received datagram without waiting; a full outbox drops it.
void deliver(Outbox& outbox, std::span<const uint8_t> data, std::string src);

// A reader or writer: a service with a recorded error.
class part : public base::Service {
 public:
  base::Error Error() const { return errs_.Error(); }

 protected:
  errorHolder errs_;
};

// The beacon: a supervisor running a reader and a writer, the inbox and
// the outbox between them and the user.
class beaconShell : public Interface {
 public:
  beaconShell(std::string name, const Options& opts, std::shared_ptr<Inbox> inbox,
              std::shared_ptr<Outbox> outbox, std::shared_ptr<part> reader,
              std::shared_ptr<part> writer);
  base::Error Error() const override;
  base::Result<recv> Recv(const base::Context& ctx) override;
  base::Error Send(std::vector<uint8_t> data, const base::Context& ctx) override;
  base::Error Serve(const base::Context& ctx) override { return supervisor_.Serve(ctx); }
  void Stop() override { supervisor_.Stop(); }
  std::string String() const override { return supervisor_.String(); }

 private:
  base::Supervisor supervisor_;
  const std::shared_ptr<Inbox> inbox_;
  const std::shared_ptr<Outbox> outbox_;
  const std::shared_ptr<part> reader_;
  const std::shared_ptr<part> writer_;
};

}  // namespace tw::beacon

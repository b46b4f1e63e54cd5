/*
 * Runs two kinds of socket server on background threads. FakeGateway reads UDP requests in serve,
 * and answer records each one, replies and may start a TCPForwarder for the mapped port.
 * TCPForwarder accepts connections and gives each two pump threads, one per direction. Both stop
 * the same way: the destructor writes to a pipe that the loop polls beside its socket, then joins
 * the thread before releasing what it used. Failures while setting up sockets abort the program.
 */
#include "pmp/fakegateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tw::pmp::testing {

namespace {

// perror prints the text for errno, so call this directly after the failing call.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in addrOf(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) die("inet_pton");
  return a;
}

// A socket of the type bound to host:port; the port it got.
int bound(int type, const std::string& host, int port, int* gotPort) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = addrOf(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // For port 0 this is the port the kernel chose.
  if (gotPort) *gotPort = ntohs(a.sin_port);
  return fd;
}

void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
unsigned get16(const uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

}  // namespace

TCPForwarder::TCPForwarder(const std::string& host, int port, std::string targetHost,
                           int targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
  listenFd_ = bound(SOCK_STREAM, host, port, &port_);
  if (::listen(listenFd_, 16) != 0) die("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) die("pipe2");
  // Started last, because the loop uses the listener and the pipe from its first step.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TCPForwarder::~TCPForwarder() {
  (void)::write(wake_[1], "x", 1);
  // Joined before mu_ is taken, since the acceptor locks it to register a connection. Afterwards
  // nothing more is added to fds_ or pumps_.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Shutdown wakes pumps blocked in read or send but keeps the descriptors allocated. Closing
    // them here could let a number be reused while a pump still holds it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : {listenFd_, wake_[0], wake_[1]}) ::close(fd);
}

void TCPForwarder::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The byte is never read, so the pipe stays readable.
    if (p[1].revents != 0) return;
    int in = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = addrOf(targetHost_, targetPort_);
    // When the target can't be reached the client just sees its connection close, and the loop
    // goes on accepting.
    if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(in);
      if (out >= 0) ::close(out);
      continue;
    }
    // Atomic, so that Carried can read it without mu_.
    carried_++;
    std::lock_guard lk(mu_);
    fds_.push_back(in);
    fds_.push_back(out);
    pumps_.emplace_back([this, in, out] { pump(in, out); });
    pumps_.emplace_back([this, in, out] { pump(out, in); });
  }
}

void TCPForwarder::pump(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    // End of stream or an error: shutting down the other side's writing passes the end on, while
    // the opposite pump can go on.
    if (n <= 0) break;
    // send may take less than offered: if it takes 6000 of 10000 bytes, the next round sends the
    // remaining 4000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

FakeGateway::FakeGateway(Options opts) : opts_(std::move(opts)) {
  fd_ = bound(SOCK_DGRAM, opts_.address, opts_.port, &port_);
  // Same address but a port of its own, so its datagrams differ from real answers in source port
  // alone.
  strayFd_ = bound(SOCK_DGRAM, opts_.address, 0, nullptr);
  if (::pipe2(wake_, O_CLOEXEC) != 0) die("pipe2");
  server_ = std::thread([this] { serve(); });
}

FakeGateway::~FakeGateway() {
  (void)::write(wake_[1], "x", 1);
  server_.join();
  // With the server thread gone nothing can add a forwarder, so no lock is needed; each one joins
  // its own threads here.
  forwarders_.clear();
  for (int fd : {fd_, strayFd_, wake_[0], wake_[1]}) ::close(fd);
}

void FakeGateway::SetSilent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}
void FakeGateway::SetResultCode(uint16_t code) {
  std::lock_guard lk(mu_);
  resultCode_ = code;
}
void FakeGateway::SetMappedPort(std::function<int(int)> f) {
  std::lock_guard lk(mu_);
  mappedPort_ = std::move(f);
}
void FakeGateway::SetStrayAnswers(bool stray) {
  std::lock_guard lk(mu_);
  stray_ = stray;
}
std::vector<Request> FakeGateway::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
// The pointer stays valid until the gateway is destroyed, as entries are not removed before that.
TCPForwarder* FakeGateway::Forwarder(int mappedPort) {
  std::lock_guard lk(mu_);
  auto it = forwarders_.find(mappedPort);
  return it == forwarders_.end() ? nullptr : it->second.get();
}

void FakeGateway::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) answer(buf, static_cast<size_t>(n), &from, len);
  }
}

void FakeGateway::answer(const uint8_t* req, size_t n, const void* fromAddr, unsigned fromLen) {
  const auto* from = static_cast<const sockaddr_in*>(fromAddr);
  char fromText[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from->sin_addr, fromText, sizeof fromText);
  Request r{.bytes = std::vector<uint8_t>(req, req + n), .from = fromText};
  if (n >= 2) r.opcode = req[1];
  // Shorter requests keep 0 in these fields.
  if (n >= 12) {
    r.internalPort = static_cast<int>(get16(req + 4));
    r.requestedPort = static_cast<int>(get16(req + 6));
    r.lifetimeS = (uint32_t{get16(req + 8)} << 16) | get16(req + 10);
  }
  std::unique_lock lk(mu_);
  // Recorded before the silent test, so retransmissions to a silent gateway can be counted.
  requests_.push_back(r);
  if (silent_ || n < 2) return;

  // The seconds-since-epoch field, bytes 4 to 7, stays 0.
  uint8_t out[16] = {0, static_cast<uint8_t>(128 + r.opcode)};
  put16(out + 2, resultCode_);
  size_t size = 12;
  in_addr ext{};
  ::inet_pton(AF_INET, opts_.externalIP.c_str(), &ext);
  int mapped = 0;
  if (r.opcode == 0) {
    std::memcpy(out + 8, &ext, 4);
  } else {
    size = 16;
    // The callback runs with mu_ held, so it must not call this gateway's setters, Requests or
    // Forwarder.
    mapped = mappedPort_ ? mappedPort_(r.requestedPort) : r.requestedPort;
    put16(out + 8, static_cast<unsigned>(r.internalPort));
    put16(out + 10, static_cast<unsigned>(mapped));
    std::memcpy(out + 12, req + 8, 4);
  }
  // A retransmitted request finds its forwarder in the map; binding the port a second time would
  // abort. The forwarder listens before the answer is sent, so the requester can connect as soon
  // as it learns the port.
  if (opts_.forward && r.opcode == 2 && resultCode_ == 0 && mapped != 0 &&
      !forwarders_.contains(mapped)) {
    forwarders_[mapped] =
        std::make_unique<TCPForwarder>(opts_.address, mapped, fromText, r.internalPort);
  }
  // Copied under the lock, which is released before the sends.
  const bool stray = stray_;
  lk.unlock();

  auto to = reinterpret_cast<const sockaddr*>(from);
  if (stray) {
    // From another port: any answer would do; one that differs shows.
    uint8_t other[16];
    std::memcpy(other, out, sizeof other);
    other[8] ^= 0xff;
    other[10] ^= 0xff;
    ::sendto(strayFd_, other, size, 0, to, fromLen);
    // The other request's opcode, from the right port.
    uint8_t wrong[16] = {0, static_cast<uint8_t>(r.opcode == 0 ? 130 : 128)};
    std::memset(wrong + 2, 0, sizeof wrong - 2);
    // The result code stays 0 and the full 16 bytes are sent, so the opcode is what has to rule
    // this datagram out.
    wrong[8] = 0xee;
    wrong[10] = 0xee;
    ::sendto(fd_, wrong, 16, 0, to, fromLen);
  }
  ::sendto(fd_, out, size, 0, to, fromLen);
}

}  // namespace tw::pmp::testing

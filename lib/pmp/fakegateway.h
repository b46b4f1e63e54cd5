// Test support: a NAT-PMP gateway that answers on a UDP address the test
// picks (127.0.0.1, or a veth address inside a network namespace the test
// made, where it must be constructed), records every request and can be
// told to misbehave; and a TCP forwarder, which the gateway uses to carry
// each mapped port to the requester's internal port. Threads and sockets
// start in the constructing thread's network namespace. Safe from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::pmp::testing {

// Accepts TCP connections on one address and joins each to a new
// connection to the target, both ways, until either side ends.
class TCPForwarder {
 public:
  // Listens on host:port (0: a free port); aborts the test program when
  // it cannot.
  TCPForwarder(const std::string& host, int port, std::string targetHost, int targetPort);
  // Closes the listener and every joined connection and waits for them.
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  int Port() const { return port_; }
  // Connections joined to the target so far.
  int Carried() const { return carried_; }

 private:
  void acceptLoop();
  void pump(int from, int to);

  const std::string targetHost_;
  const int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> carried_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

struct Request {
  std::vector<uint8_t> bytes;
  std::string from;  // the requester's IP
  int opcode = 0;
  int internalPort = 0;    // mapping requests only
  int requestedPort = 0;   // mapping requests only
  uint32_t lifetimeS = 0;  // mapping requests only
};

class FakeGateway {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free port
    std::string externalIP = "203.0.113.7";
    // Forward each mapped TCP port on `address` to the requester's
    // internal port.
    bool forward = false;
  };

  explicit FakeGateway(Options opts);
  FakeGateway() : FakeGateway(Options{}) {}
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int Port() const { return port_; }

  // Answers nothing.
  void SetSilent(bool silent);
  // The result code of every answer from now on.
  void SetResultCode(uint16_t code);
  // The port a mapping request gets; by default the requested one.
  void SetMappedPort(std::function<int(int requested)> f);
  // Before each real answer, sends one that must be ignored: from another
  // port, and from this port with the wrong opcode.
  void SetStrayAnswers(bool stray);

  std::vector<Request> Requests() const;
  // The forwarder of a mapped port; null when there is none.
  TCPForwarder* Forwarder(int mappedPort);

 private:
  void serve();
  void answer(const uint8_t* req, size_t n, const void* from, unsigned fromLen);

  const Options opts_;
  int fd_ = -1;
  int strayFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool silent_ = false;
  uint16_t resultCode_ = 0;
  bool stray_ = false;
  std::function<int(int)> mappedPort_;
  std::vector<Request> requests_;
  std::map<int, std::unique_ptr<TCPForwarder>> forwarders_;
  std::thread server_;  // last: uses the above
};

}  // namespace tw::pmp::testing

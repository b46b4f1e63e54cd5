// TCPListener: a listening TCP socket. Accept hands out each incoming
// connection as an FdConn; a deadline bounds one Accept, and Close from any
// thread ends an Accept blocked in another at once and releases the port.
// Owned by the server that accepts; Accept from one thread at a time,
// everything else from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace tw::net {

class TCPListener {
 public:
  // Takes ownership of a bound, listening socket.
  explicit TCPListener(int fd);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The next connection. Fails with ErrClosed once Close was called and with
  // ErrDeadline when the deadline passes first.
  base::Result<std::unique_ptr<FdConn>> Accept();
  // Stops accepting and closes the socket. Idempotent.
  base::Error Close();
  // A zero Time clears the deadline. It stays for every later Accept.
  void SetDeadline(const base::Time& t);
  // The bound address, "127.0.0.1:22330" or "[::]:22330".
  std::string Addr() const;
  int Port() const;

 private:
  // Closes the socket once no Accept uses it any more.
  void releaseLocked();

  // Set at construction.
  int wakeFd_;  // eventfd signalled by Close
  std::string addr_;
  int port_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadlineNs_{0};
  // Guarded by mu_: the socket stays open while an Accept uses it, so a
  // concurrent Close never lets its number be reused under that Accept.
  std::mutex mu_;
  int fd_;
  int users_ = 0;
};

// Listens on address ("host:port"; an empty host is every interface, port 0
// a free one) over network "tcp", "tcp4" or "tcp6". Errors read
// "listen tcp 127.0.0.1:80: bind: permission denied".
base::Result<std::unique_ptr<TCPListener>> Listen(std::string_view network,
                                                  std::string_view address);

}  // namespace tw::net

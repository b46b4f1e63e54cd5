// Server: HTTP/1.1 over the connections of one listener, one thread per
// connection up to a cap. Each request's head is read (bounded in size) and
// handed to the handler; the body is read only when the handler asks for it
// (sending "100 Continue" first when the client waits for that), bounded
// in size. A read time-out bounds each request from the wait for its first
// byte to the end of its body, so an idle kept-alive connection and a client
// that sends half a request are dropped; answers have no time limit.
//
// A connection that finds no thread (a process limit reached) is closed
// at once, and the next accept waits a moment.
//
// The owner runs Serve on a thread of its own and ends it with Close, which
// stops accepting but leaves accepted connections alone; the destructor
// closes those and waits for their threads. Close, CloseConnections and the
// accessors are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "http/response.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"
#include "tlsutil/downgrade.h"

namespace tw::http {

// "http: Server closed": Serve after Close.
extern const base::Error ErrServerClosed;

// A request head (request line and fields) may take this many bytes; a
// longer one is answered 431.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A body may hold this many bytes; far above any document the GUI posts.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Connections served at once; the next client waits in the listen queue
// until one of them ends.
inline constexpr size_t kMaxConnections = 256;

struct ServerOptions {
  // Zero: no time-out.
  base::Duration readTimeout{};
  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxBodyBytes = kMaxBodyBytes;
  size_t maxConnections = kMaxConnections;
};

// One accepted connection and how to tell whether it speaks TLS (asked on
// the connection's own thread, before its first request).
struct Accepted {
  std::unique_ptr<net::Conn> conn;
  std::function<bool()> isTLS;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; net::ErrClosed once closed.
  virtual base::Result<Accepted> Accept() = 0;
  // Idempotent; ends a blocked Accept.
  virtual base::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// Plain HTTP on a TCP listener.
std::unique_ptr<Listener> PlainListener(std::unique_ptr<net::TCPListener> l);
// HTTP and HTTPS on one port: each connection is a tlsutil::DowngradedConn,
// TLS with these settings or plain as its first byte says.
std::unique_ptr<Listener> DowngradingListener(
    std::unique_ptr<net::TCPListener> l, net::TLSContext tls,
    base::Duration identifyTimeout = tlsutil::kIdentifyTimeout);

class Server {
 public:
  Server(std::unique_ptr<Listener> listener, Handler handler, ServerOptions opts = {});
  // Closes the listener and every connection and waits for their threads.
  // Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until Close (ErrServerClosed). Accept failures are
  // retried after a short pause. Once only.
  base::Error Serve();
  // Stops accepting and closes the listener; connections stay.
  void Close();
  // Closes every accepted connection; their requests end.
  void CloseConnections();
  // Lets no connection take another request: idle ones close now, busy ones
  // and new ones once their (first) answer is out. For a server whose
  // handler is out of date.
  void EndKeepAlive();

  std::string Addr() const { return addr_; }
  // Connections whose thread still runs.
  size_t ActiveConnections();

 private:
  struct connection;
  void serveConn(connection& c);
  // Joins the threads of connections that ended; mu_ held.
  void reapLocked(std::unique_lock<std::mutex>& lk);

  // Set at construction.
  const std::unique_ptr<Listener> listener_;
  const Handler handler_;
  const ServerOptions opts_;
  const std::string addr_;

  std::mutex mu_;
  std::condition_variable cv_;  // a connection ended, or Close
  // Guarded by mu_.
  bool closed_ = false;
  bool noKeepAlive_ = false;
  std::list<connection> conns_;  // running and ended, not yet joined
  size_t active_ = 0;
};

}  // namespace tw::http

// Test support for HTTP client tests: a fake HTTP or HTTPS server and a
// recording HTTP proxy, both on 127.0.0.1. Each connection carries one
// request and gets its own thread; destroying a fake closes every
// connection and joins every thread. Scripting and reading the records are
// safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"
#include "tlsutil/certificate.h"

namespace tw::httpclient::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: a path, an absolute URL (to a proxy), or host:port (CONNECT)
  std::vector<HeaderField> headers;
  std::string body;
  bool tls = false;
  // What the client presented, its own first; empty when nothing.
  std::vector<net::Certificate> clientCertificates;

  // The first value of the header, names compared ignoring case.
  std::string Header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string reason;  // the usual phrase of the status when empty
  std::vector<HeaderField> headers;
  std::string body;
  // Accept the request and never answer (until the fake is destroyed).
  bool hang = false;
  // After the headers, send body over and over until the client leaves.
  bool endless = false;
};

// Accepts connections on 127.0.0.1 and runs one handler thread for each.
class connServer {
 public:
  using Handler = std::function<void(net::Conn&)>;
  explicit connServer(Handler h);
  ~connServer();
  connServer(const connServer&) = delete;
  connServer& operator=(const connServer&) = delete;

  std::string Addr() const { return addr_; }
  int Connections() const { return accepted_.load(); }

 private:
  const Handler handler_;
  std::unique_ptr<net::TCPListener> listener_;
  std::string addr_;
  std::thread loop_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> handlers_;              // guarded by mu_
};

class FakeServer {
 public:
  struct Options {
    // Serve HTTPS with this certificate; plain HTTP when empty.
    tlsutil::Certificate certificate;
    // Ask for the client's certificate and accept any.
    bool requestClientCertificate = false;
  };
  using Script = std::function<FakeResponse(const RecordedRequest&)>;

  FakeServer() : FakeServer(Options{}) {}
  explicit FakeServer(Options opts);
  ~FakeServer();

  // Answers every later request; 200 with an empty body until called.
  void Handle(Script s);
  // Answers every later request the same way.
  void Respond(FakeResponse r);

  std::string Addr() const { return server_->Addr(); }
  // "http(s)://127.0.0.1:port" followed by path.
  std::string URL(std::string_view path = "/") const;
  std::vector<RecordedRequest> Requests() const;
  int Connections() const { return server_->Connections(); }

 private:
  void serve(net::Conn& c);

  const Options opts_;
  net::TLSContext ctx_;
  mutable std::mutex mu_;
  Script script_;                          // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::unique_ptr<connServer> server_;     // last: its threads use the above
};

// An HTTP proxy that records what it is asked for and reaches only the
// hosts it is told of: a plain request is passed to the host's route, a
// CONNECT tunnels to it; other hosts get 502 Bad Gateway.
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();

  // Requests for host (any port) go to address (host:port on 127.0.0.1).
  void Route(std::string host, std::string address);
  std::string Addr() const { return server_->Addr(); }
  // "http://127.0.0.1:port".
  std::string URL() const { return "http://" + Addr(); }
  // Every request, in order: absolute URLs of plain requests, host:port of
  // tunnels.
  std::vector<RecordedRequest> Requests() const;

 private:
  void serve(net::Conn& c);

  mutable std::mutex mu_;
  std::map<std::string, std::string> routes_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;      // guarded by mu_
  std::unique_ptr<connServer> server_;
};

}  // namespace tw::httpclient::testing

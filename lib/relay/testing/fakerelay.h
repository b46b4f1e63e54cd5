// FakeRelay: the one test fake of a relay server, for every relay test.
// TLS on a loopback port (ALPN "bep-relay" unless told otherwise) where
// devices join, answer pings and get invitations, and a plain session port
// that pairs two joins of one key and pipes their bytes. Joined devices are
// known by their client certificate's device ID. The test scripts the
// answers to joins, connect requests and session joins, and sends any
// message to a joined device. Starts serving at construction; any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"
#include "protocol/deviceid.h"
#include "relay/protocol/packets.h"
#include "tlsutil/certificate.h"

namespace tw::relay::testing {

struct FakeRelayOptions {
  // Presented to devices; a chain of two makes a pinned client refuse it.
  tlsutil::Certificate cert;
  // Negotiate "bep-relay"; false negotiates no protocol at all.
  bool alpn = true;
  // Where to listen: the host, and fixed ports (0: free ones).
  std::string host = "127.0.0.1";
  int port = 0;
  int sessionPort = 0;
  // The answer to a join; a Response of code 0 when unset. Any other
  // answer leaves the device unjoined and the connection closed.
  std::optional<protocol::Message> joinAnswer;
};

class FakeRelay {
 public:
  // Fails when a port cannot be bound.
  static base::Result<std::unique_ptr<FakeRelay>> Start(FakeRelayOptions opts);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Closes both ports and every connection, and waits for its threads.
  void Stop();

  int Port() const { return port_; }
  int SessionPort() const { return sessionPort_; }
  tw::protocol::DeviceID ID() const;
  // "relay://<host>:<port>/?id=<ID>", or without the query.
  std::string URL(bool pinned = true) const;

  // ---- Joined devices ----
  // Waits (real time) until the device is joined (or, with false, gone).
  bool WaitJoined(const tw::protocol::DeviceID& id, bool joined = true,
                  base::Duration limit = base::Seconds(10));
  // Joins so far, by device, including ended ones; waits for n of them.
  int Joins(const tw::protocol::DeviceID& id);
  bool WaitJoins(const tw::protocol::DeviceID& id, int n, base::Duration limit = base::Seconds(10));
  // Sends a message on the device's relay connection.
  base::Error Send(const tw::protocol::DeviceID& to, const protocol::Message& m);
  // Waits until the device has sent n pongs in all.
  bool WaitPongs(const tw::protocol::DeviceID& id, int n, base::Duration limit = base::Seconds(10));
  // Closes the device's relay connection.
  void Drop(const tw::protocol::DeviceID& id);

  // ---- Sessions ----
  // Opens a session between a joined device and another: the joined one is
  // sent its invitation (From: from, the session port, ServerSocket as
  // given, address as given: empty means the relay's own); the other side's
  // invitation, with the opposite role and this relay's address, is
  // returned for the test to join.
  std::optional<protocol::SessionInvitation> Invite(const tw::protocol::DeviceID& to,
                                                    const tw::protocol::DeviceID& from,
                                                    bool serverSocket,
                                                    std::vector<uint8_t> address = {});
  // When set, a connect request is answered with this instead of opening a
  // session (when the wanted device is joined) or "not connected".
  void SetConnectAnswer(std::optional<protocol::Message> answer);
  // When set, every session join is answered with this, unpaired; the
  // connection then stays open, silent, until Stop.
  void SetSessionAnswer(std::optional<protocol::Message> answer);
  // Connect requests and session joins received so far.
  int ConnectRequests();
  int SessionJoins();
  // TCP connections accepted on the relay port, and session connections
  // whose other end closed them.
  int Accepted();
  bool WaitSessionsClosed(int n, base::Duration limit = base::Seconds(10));

 private:
  struct joined;
  struct session;
  explicit FakeRelay(FakeRelayOptions opts);
  void acceptLoop(net::TCPListener& l, bool sessions);
  void serveRelayConn(std::shared_ptr<net::TLSConn> conn);
  // Registers a connection for Stop to close; false (and closed) once stopped.
  bool track(const std::shared_ptr<net::Conn>& conn);
  void serveSessionConn(std::shared_ptr<net::Conn> conn);
  void spawn(std::function<void()> fn);
  protocol::SessionInvitation openSession(const tw::protocol::DeviceID& to,
                                          const tw::protocol::DeviceID& from, bool serverSocket,
                                          std::vector<uint8_t> address);

  const FakeRelayOptions opts_;
  net::TLSContext ctx_;
  std::unique_ptr<net::TCPListener> relayListener_;
  std::unique_ptr<net::TCPListener> sessionListener_;
  int port_ = 0;
  int sessionPort_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stopped_ = false;
  std::map<tw::protocol::DeviceID, std::shared_ptr<joined>> joined_;
  std::map<tw::protocol::DeviceID, int> joins_;
  std::map<tw::protocol::DeviceID, int> pongs_;
  std::map<std::vector<uint8_t>, std::shared_ptr<session>> sessions_;
  std::vector<std::shared_ptr<net::Conn>> conns_;  // every connection, closed by Stop
  std::optional<protocol::Message> connectAnswer_;
  std::optional<protocol::Message> sessionAnswer_;
  int connectRequests_ = 0;
  int sessionJoins_ = 0;
  int accepted_ = 0;
  int sessionsClosed_ = 0;
  std::vector<std::thread> threads_;
};

// A device certificate for commonName, made once per (name, which) and
// test program. A relay's certificate with a second one in its chain when
// chained is set.
const tlsutil::Certificate& Cert(const std::string& name, int which = 0);
tlsutil::Certificate ChainOfTwo(const tlsutil::Certificate& leaf,
                                const tlsutil::Certificate& other);

// A loopback port that was free a moment ago.
int FreePort();

// Every line the default logger writes while it lives, with the "relay"
// and "connections" debug lines on.
class Logs {
 public:
  Logs();
  ~Logs();
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;
  // Lines holding every part.
  size_t Count(std::initializer_list<std::string_view> parts);
  // Waits (real time) until a line holds every part.
  bool WaitFor(std::initializer_list<std::string_view> parts,
               base::Duration limit = base::Seconds(10));
  std::string Dump();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tw::relay::testing

// Connected pairs of Conns for the tests of lib/net: a Unix socketpair, a
// TCP connection over loopback, and a TLS session over such a connection
// with device contexts and certificates from lib/tlsutil.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"

namespace tw::net {

using ConnPair = std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>;

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A blocking connect to 127.0.0.1:port; the descriptor.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << base::ErrnoText(errno);
  }
  return fd;
}

// The dialing side first, the accepted side second.
inline std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>> TCPPair() {
  auto l = Listen("tcp4", "127.0.0.1:0");
  if (!l) base::Bug("listen: " + l.error().Text());
  auto client = std::make_unique<FdConn>(connectLoopback((*l)->Port()));
  auto server = (*l)->Accept();
  if (!server) base::Bug("accept: " + server.error().Text());
  return {std::move(client), std::move(*server)};
}

// A certificate made once per test program in a directory of its own.
inline const tlsutil::Certificate& TestCertificate() {
  static const tlsutil::Certificate cert = [] {
    char dir[] = "/tmp/tw-net-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) base::Bug("mkdtemp failed");
    std::string d = dir;
    auto c = tlsutil::NewCertificate(d + "/cert.pem", d + "/key.pem", "tarnwick", 0);
    if (!c) base::Bug("certificate: " + c.error().Text());
    ::unlink((d + "/cert.pem").c_str());
    ::unlink((d + "/key.pem").c_str());
    ::rmdir(dir);
    return *c;
  }();
  return cert;
}

inline const TLSContext& DeviceContext() {
  static const TLSContext ctx = [] {
    auto c = tlsutil::NewDeviceContext(TestCertificate());
    if (!c) base::Bug("context: " + c.error().Text());
    return *c;
  }();
  return ctx;
}

// Client and server TLS connections with the handshake done, over TCP.
inline std::pair<std::unique_ptr<TLSConn>, std::unique_ptr<TLSConn>> TLSPair(
    const TLSContext& clientCtx = DeviceContext(), const TLSContext& serverCtx = DeviceContext()) {
  auto [c, s] = TCPPair();
  auto client = TLSConn::Client(std::move(c), clientCtx);
  auto server = TLSConn::Server(std::move(s), serverCtx);
  auto hs = std::async(std::launch::async,
                       [conn = client.get()] { return conn->HandshakeWithin(base::Seconds(10)); });
  EXPECT_FALSE(server->HandshakeWithin(base::Seconds(10)));
  EXPECT_FALSE(hs.get());
  return {std::move(client), std::move(server)};
}

}  // namespace tw::net

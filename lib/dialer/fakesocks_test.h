// A SOCKS5 proxy for the dialer's tests, on 127.0.0.1. It records what it
// is asked for and never connects anywhere: a granted connection echoes
// the client's bytes back, as if the target did.
#pragma once

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/addr.h"
#include "net/listener.h"

namespace tw::dialer {

class FakeSOCKS {
 public:
  enum class Mode {
    kEcho,    // grants every request, then echoes
    kRefuse,  // answers every request with "connection refused"
    kSilent,  // accepts the connection and says nothing
  };

  explicit FakeSOCKS(Mode mode, std::optional<std::pair<std::string, std::string>> login = {})
      : mode_(mode), login_(std::move(login)) {
    auto l = net::Listen("tcp4", "127.0.0.1:0");
    if (!l) base::Bug("fake socks: " + l.error().Text());
    listener_ = std::move(*l);
    loop_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        std::shared_ptr<net::Conn> conn(std::move(*c));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        handlers_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  ~FakeSOCKS() {
    listener_->Close();
    loop_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->Close();
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }

  std::string Address() const { return listener_->Addr(); }
  // Every target asked for, in order.
  std::vector<std::string> Targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  int Connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  static bool read(net::Conn& c, uint8_t* p, size_t n) {
    return !base::ReadFull(c, std::span<uint8_t>(p, n));
  }
  static bool write(net::Conn& c, std::vector<uint8_t> b) { return !c.Write(b); }

  void serve(net::Conn& c) {
    if (mode_ == Mode::kSilent) {
      uint8_t b[1];
      (void)c.Read(b);  // until the client or the test goes away
      return;
    }
    uint8_t head[2];
    if (!read(c, head, 2)) return;
    std::vector<uint8_t> methods(head[1]);
    if (!read(c, methods.data(), methods.size())) return;
    uint8_t want = login_ ? 2 : 0;
    if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
      write(c, {5, 0xFF});
      return;
    }
    if (!write(c, {5, want})) return;
    if (login_) {
      uint8_t v[2];
      if (!read(c, v, 2)) return;
      std::string user(v[1], '\0');
      if (!read(c, reinterpret_cast<uint8_t*>(user.data()), user.size())) return;
      uint8_t plen[1];
      if (!read(c, plen, 1)) return;
      std::string pw(plen[0], '\0');
      if (!read(c, reinterpret_cast<uint8_t*>(pw.data()), pw.size())) return;
      bool ok = user == login_->first && pw == login_->second;
      if (!write(c, {1, static_cast<uint8_t>(ok ? 0 : 1)}) || !ok) return;
    }
    uint8_t req[4];
    if (!read(c, req, 4)) return;
    std::string host;
    if (req[3] == 1 || req[3] == 4) {
      uint8_t ip[16];
      size_t n = req[3] == 1 ? 4 : 16;
      if (!read(c, ip, n)) return;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, ip, text, sizeof text);
      host = text;
    } else {
      uint8_t len[1];
      if (!read(c, len, 1)) return;
      host.resize(len[0]);
      if (!read(c, reinterpret_cast<uint8_t*>(host.data()), host.size())) return;
    }
    uint8_t port[2];
    if (!read(c, port, 2)) return;
    {
      std::lock_guard lk(mu_);
      targets_.push_back(net::JoinHostPort(host, std::to_string(port[0] << 8 | port[1])));
    }
    uint8_t reply = mode_ == Mode::kRefuse ? 5 : 0;
    // A domain-typed bound address, to exercise the client's reading of it.
    if (!write(c, {5, reply, 0, 3, 4, 'h', 'o', 's', 't', 0x1F, 0x90})) return;
    if (reply != 0) return;
    uint8_t buf[4096];
    while (auto n = c.Read(buf)) {
      if (c.Write(std::span<const uint8_t>(buf, *n))) return;
    }
  }

  const Mode mode_;
  const std::optional<std::pair<std::string, std::string>> login_;
  std::unique_ptr<net::TCPListener> listener_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> handlers_;              // guarded by mu_
  std::vector<std::string> targets_;               // guarded by mu_
};

}  // namespace tw::dialer

// Test support for lib/connections: log capture with levels, device
// certificates and TLS contexts, a port-mapping service whose mappings the
// test fills, configuration documents, and a peer that connects to a
// listener over loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/wrapper.h"
#include "connections/service.h"
#include "logger/logger.h"
#include "nat/service.h"
#include "net/conn.h"
#include "net/tls.h"
#include "protocol/deviceid.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"

namespace tw::connections {

// The service's handler and dial loop, reached directly.
class ServiceTestPeer {
 public:
  static void Handle(Service& s, std::unique_ptr<internalConn> c) {
    inFlightConns hellos;
    s.internalHandle(std::move(c), hellos);
  }
  static void Connect(Service& s, const base::Context& ctx) { s.connect(ctx); }
  static ConnQueue& Conns(Service& s) { return *s.conns_; }
};

}  // namespace tw::connections

namespace tw::connections::testing {

using namespace std::chrono_literals;

// Dials in these tests never go through a proxy of the developer's.
inline const bool kNoProxy = [] {
  ::unsetenv("all_proxy");
  ::unsetenv("no_proxy");
  return true;
}();

// Collects every line the default logger writes while it lives, with the
// "connections" facility's debug lines switched on.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> debug = {"connections"}) : debug_(std::move(debug)) {
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
    for (const auto& f : debug_) logger::DefaultLogger().SetDebug(f, true);
  }
  ~LogCapture() {
    for (const auto& f : debug_) logger::DefaultLogger().SetDebug(f, false);
    // Switching debugging on changed the line format; later tests in the
    // same process expect the usual one.
    logger::DefaultLogger().SetFlags(logger::DefaultLineFlags());
    logger::DefaultLogger().SetOutput(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL: message" of each line, without time, file and newline.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(trim(l));
    return out;
  }
  // Lines that hold every one of the parts.
  size_t Count(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (const auto& l : Lines()) n += holdsAll(l, parts);
    return n;
  }
  bool Has(std::string_view part) { return Count({part}) > 0; }
  // The first line holding every part, waiting up to `limit` for it.
  std::string WaitFor(std::initializer_list<std::string_view> parts,
                      std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_) {
        if (holdsAll(trim(l), parts)) {
          found = trim(l);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string Dump() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  static bool holdsAll(const std::string& l, std::initializer_list<std::string_view> parts) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return l.find(p) != std::string::npos; });
  }
  static std::string trim(std::string l) {
    for (std::string_view level : {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: ", "FATAL: "}) {
      if (size_t i = l.find(level); i != std::string::npos) {
        l = l.substr(i);
        break;
      }
    }
    while (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

  const std::vector<std::string> debug_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A device certificate for commonName, made once per name and test program.
inline const tlsutil::Certificate& Cert(const std::string& name, int which = 0) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, tlsutil::Certificate> made;
  std::lock_guard lk(mu);
  auto key = std::make_pair(name, which);
  if (auto it = made.find(key); it != made.end()) return it->second;
  char dir[] = "/tmp/tw-connections-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) base::Bug("mkdtemp failed");
  std::string d = dir;
  auto c = tlsutil::NewCertificate(d + "/cert.pem", d + "/key.pem", name, 0);
  if (!c) base::Bug("certificate: " + c.error().Text());
  ::unlink((d + "/cert.pem").c_str());
  ::unlink((d + "/key.pem").c_str());
  ::rmdir(dir);
  return made.emplace(key, *c).first->second;
}

inline protocol::DeviceID IDOf(const tlsutil::Certificate& c) {
  return protocol::NewDeviceID(c.Leaf());
}

inline net::TLSContext DeviceContext(const tlsutil::Certificate& c) {
  auto ctx = tlsutil::NewDeviceContext(c);
  if (!ctx) base::Bug("context: " + ctx.error().Text());
  return *ctx;
}

// A device context that differs from the usual one: no certificate, or no
// application protocol offered.
inline net::TLSContext ContextWith(const tlsutil::Certificate* c, bool alpn) {
  auto s = tlsutil::DeviceSettings(c ? *c : tlsutil::Certificate());
  if (!c) s.certificate = tlsutil::Certificate();
  if (!alpn) s.protocols.clear();
  auto ctx = tlsutil::BuildContext(s);
  if (!ctx) base::Bug("context: " + ctx.error().Text());
  return *ctx;
}

// A blocking connect to 127.0.0.1:port; the connection or null.
inline std::unique_ptr<net::FdConn> ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<net::FdConn>(fd);
}

// The port of the listener that logged "TCP listener (<addr>) starting".
inline int StartedPort(LogCapture& logs) {
  std::string line = logs.WaitFor({"TCP listener (", ") starting"});
  size_t end = line.find(") starting");
  size_t colon = line.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos) return 0;
  int port = 0;
  std::from_chars(line.data() + colon + 1, line.data() + end, port);
  return port;
}

// A port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A port-mapping service whose mappings get the external addresses the test
// gives them; counts its runs.
class FakeNAT final : public nat::Service {
 public:
  std::shared_ptr<nat::Mapping> NewMapping(const nat::Protocol& protocol, std::optional<net::IP> ip,
                                           int port) override {
    auto m = std::make_shared<nat::Mapping>(protocol, nat::Address{std::move(ip), port});
    {
      std::lock_guard lk(mu_);
      mappings_.push_back(m);
      made_++;
    }
    cv_.notify_all();
    return m;
  }
  void RemoveMapping(const std::shared_ptr<nat::Mapping>& m) override {
    {
      std::lock_guard lk(mu_);
      auto it = std::find(mappings_.begin(), mappings_.end(), m);
      if (it == mappings_.end()) return;
      mappings_.erase(it);
      removed_++;
    }
    m->clearAddresses();
    cv_.notify_all();
  }
  base::Error Serve(const base::Context& ctx) override {
    {
      std::lock_guard lk(mu_);
      serving_++;
      serves_++;
    }
    cv_.notify_all();
    ctx.Wait();
    {
      std::lock_guard lk(mu_);
      serving_--;
    }
    cv_.notify_all();
    return {};
  }
  std::string String() const override { return "fake NAT"; }

  // Waits for the mapping with this many made so far.
  std::shared_ptr<nat::Mapping> WaitMapping(int made = 1) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return made_ >= made && !mappings_.empty(); });
    return mappings_.empty() ? nullptr : mappings_.back();
  }
  // Gives the mapping an external address and tells its subscribers once
  // `subscribed` says the owner has subscribed (it does so after asking for
  // the mapping).
  void Grant(nat::Mapping& m, std::string_view ip, int port,
             const std::function<bool()>& subscribed) {
    nat::Address a{net::ParseIP(ip), port};
    m.setAddress("fake-gateway", a);
    for (int i = 0; i < 10000 && !subscribed(); i++) std::this_thread::sleep_for(1ms);
    m.notify({a}, {});
  }
  bool WaitServing(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return serving_ == n; });
  }
  int Serves() {
    std::lock_guard lk(mu_);
    return serves_;
  }
  int Removed() {
    std::lock_guard lk(mu_);
    return removed_;
  }
  int Made() {
    std::lock_guard lk(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<nat::Mapping>> mappings_;
  int made_ = 0, removed_ = 0, serving_ = 0, serves_ = 0;
};

// A document for device me with these listen addresses and devices; NAT,
// relays and everything else that reaches out switched off.
inline config::Configuration Document(const protocol::DeviceID& me, std::vector<std::string> listen,
                                      std::vector<config::DeviceConfiguration> devices = {}) {
  config::Configuration c = config::New(me);
  c.Options.ListenAddresses = std::move(listen);
  c.Options.NATEnabled = false;
  c.Options.RelaysEnabled = false;
  c.Options.GlobalAnnEnabled = false;
  c.Options.LocalAnnEnabled = false;
  auto& devs = *c.Devices;
  for (auto& d : devices) devs.push_back(std::move(d));
  return c;
}

inline config::DeviceConfiguration Device(const protocol::DeviceID& id,
                                          std::vector<std::string> addresses = {}) {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  d.Addresses = std::move(addresses);
  d.AllowedNetworks = std::vector<std::string>{};
  return d;
}

// Runs a service on a thread of its own until the end of the scope.
class Running {
 public:
  explicit Running(base::Service& svc) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::thread([&svc, c = ctx] { (void)svc.Serve(c); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace tw::connections::testing

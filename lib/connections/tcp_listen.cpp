#include "connections/tcp_listen.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "base/format.h"
#include "base/taskpool.h"
#include "connections/debug.h"
#include "connections/util.h"
#include "dialer/public.h"
#include "net/addr.h"
#include "net/ip.h"

namespace tw::connections {

namespace {

// A resolved listen address: the IP (absent for every interface) and port.
struct tcpAddr {
  std::optional<net::IP> ip;
  int port = 0;
};

// Resolves "host:port" for network "tcp", "tcp4" or "tcp6": a numeric
// port, and a host that is empty, an address of the network's family, or
// a name (its first address of that family; IPv4 first for "tcp").
base::Result<tcpAddr> resolveTCPAddr(const std::string& network, const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, portText] = *hp;
  tcpAddr out;
  if (!portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
    if (ec != std::errc() || end != portText.data() + portText.size() || out.port < 0 ||
        out.port > 65535) {
      return base::Fail(base::NewError("lookup " + network + "/" + portText + ": unknown port"));
    }
  }
  if (host.empty()) return out;
  auto familyOK = [&](const net::IP& ip) {
    return network == "tcp" || (network == "tcp4") == ip.v4;
  };
  if (auto ip = net::ParseIP(host)) {
    if (!familyOK(*ip)) {
      return base::Fail(base::NewError("address " + host + ": no suitable address found"));
    }
    out.ip = ip;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc);
    return base::Fail(base::NewError("lookup " + host + ": " + why));
  }
  std::optional<net::IP> v4, v6;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      v4 = net::IPFromBytes(std::span(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr),
          4));
    }
    if (ai->ai_family == AF_INET6 && !v6) {
      v6 = net::IPFromBytes(std::span(reinterpret_cast<const uint8_t*>(
                                          &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr),
                                      16));
    }
  }
  ::freeaddrinfo(list);
  out.ip = v4 ? v4 : v6;
  if (!out.ip) return base::Fail(base::NewError("address " + host + ": no suitable address found"));
  return out;
}

}  // namespace

std::shared_ptr<genericListener> tcpListenerFactory::New(
    const util::URL& uri, config::Wrapper& cfg, const net::TLSContext& tls,
    std::shared_ptr<ConnQueue> conns, std::shared_ptr<nat::Service> natService) const {
  return std::make_shared<tcpListener>(fixupPort(uri, config::DefaultTCPPort), cfg, tls,
                                       std::move(conns), *this, std::move(natService));
}

tcpListener::tcpListener(util::URL uri, config::Wrapper& cfg, net::TLSContext tls,
                         std::shared_ptr<ConnQueue> conns, const listenerFactory& factory,
                         std::shared_ptr<nat::Service> natService, base::Duration handshakeTimeout)
    : uri_(std::move(uri)),
      cfg_(cfg),
      tlsCfg_(std::move(tls)),
      conns_(std::move(conns)),
      factory_(factory),
      natService_(std::move(natService)),
      handshakeTimeout_(handshakeTimeout) {
  auto [ctx, raise] = base::WithCancel(base::Background());
  stop_ = ctx;
  raiseStop_ = std::move(raise);
}

base::Error tcpListener::failed(base::Error err) {
  {
    std::unique_lock g(mut_);
    err_ = err;
  }
  l().Infoln("Listen (BEP/tcp):", err);
  return err;
}

base::Error tcpListener::Serve(const base::Context& ctx) {
  {
    std::unique_lock g(mut_);
    err_ = {};
  }
  auto addr = resolveTCPAddr(uri_.Scheme, uri_.Host);
  if (!addr) return failed(addr.error());
  // "tcp" on the unspecified address listens on every interface of both
  // families.
  std::string host;
  if (addr->ip && !(addr->ip->IsUnspecified() && uri_.Scheme == "tcp")) {
    host = addr->ip->String();
  }
  auto opened = net::Listen(uri_.Scheme, net::JoinHostPort(host, std::to_string(addr->port)));
  if (!opened) return failed(opened.error());
  std::shared_ptr<net::TCPListener> listener = std::move(*opened);
  const std::string bound = listener->Addr();
  l().Infof("TCP listener ({}) starting", bound);

  auto mapping = natService_->NewMapping(std::string(nat::kTCP), addr->ip, addr->port);
  mapping->OnChanged(
      [this](nat::Mapping&, const std::vector<nat::Address>&, const std::vector<nat::Address>&) {
        notifier_.notifyAddressesChanged(*this);
      });
  {
    std::unique_lock g(mut_);
    mapping_ = mapping;
    active_ = listener;
  }
  // A Stop that came before active_ was set did not close the socket.
  if (stop_.Done()) (void)listener->Close();

  auto [run, cancelRun] = base::WithCancel(ctx);
  auto stopReg = stop_.AddCallback(cancelRun);
  acceptLoop(*listener, run);
  stop_.RemoveCallback(stopReg);
  cancelRun();

  {
    std::unique_lock g(mut_);
    mapping_ = nullptr;
    active_ = nullptr;
  }
  natService_->RemoveMapping(mapping);
  l().Infof("TCP listener ({}) shutting down", bound);
  (void)listener->Close();
  return {};
}

void tcpListener::acceptLoop(net::TCPListener& listener, const base::Context& run) {
  // A slot is taken before each accept and given back when that
  // connection's handshake has ended, so at the limit the loop waits
  // before accepting and the kernel keeps the next clients waiting.
  base::Chan<base::Unit> slots(kMaxHandshakesInFlight);
  // Accepted connections in their handshake; stopping closes them so that
  // no handshake outlasts Serve.
  inFlightConns handshaking;
  base::TaskPool handshakes(kMaxHandshakesInFlight, 0, base::TaskPool::Start::kOnDemand);
  bool haveSlot = false;
  for (;;) {
    if (!haveSlot && slots.Send(base::Unit{}, run)) break;
    haveSlot = true;
    listener.SetDeadline(base::RealClock().Now().Add(kAcceptTimeout));
    auto accepted = listener.Accept();
    if (run.Done()) break;  // an accepted connection is closed as it goes
    if (!accepted) {
      if (!base::Is(accepted.error(), net::ErrDeadline)) {
        l().Warnln("Listen (BEP/tcp): Accepting connection:", accepted.error());
      }
      continue;
    }
    std::unique_ptr<net::FdConn> conn = std::move(*accepted);
    l().Debugln("Listen (BEP/tcp): connect from", conn->RemoteAddr());
    if (auto err = dialer::SetTCPOptions(*conn)) {
      l().Debugln("Listen (BEP/tcp): setting tcp options:", err);
    }
    if (int tc = cfg_.Options().TrafficClass; tc != 0) {
      if (auto err = dialer::SetTrafficClass(*conn, tc)) {
        l().Debugln("Listen (BEP/tcp): setting traffic class:", err);
      }
    }
    // The task owns the connection; std::function needs a copyable holder.
    auto tls = std::make_shared<std::unique_ptr<net::TLSConn>>(
        net::TLSConn::Server(std::move(conn), tlsCfg_));
    if (!handshaking.add(**tls)) break;
    haveSlot = false;
    auto err = handshakes.Submit(
        [this, tls, &handshaking, &slots, run] {
          base::Error hsErr = (*tls)->HandshakeWithin(handshakeTimeout_);
          handshaking.remove(**tls);
          (void)slots.TryRecv();
          if (hsErr) {
            l().Infoln("Listen (BEP/tcp): TLS handshake:", hsErr);
            (void)(*tls)->Close();
            return;
          }
          // Dropped (and so closed) when the listener stops first.
          (void)conns_->Send(
              std::make_unique<internalConn>(std::move(*tls), connTypeTCPServer, kTCPPriority),
              run);
        },
        run);
    if (err) {
      handshaking.remove(**tls);
      if (run.Done() || base::Is(err, base::ErrPoolStopped)) break;
      // Out of threads: this connection goes, and so does its slot.
      l().Infoln("Listen (BEP/tcp): handshake of", (*tls)->RemoteAddr(), "dropped:", err);
      (void)(*tls)->Close();
      (void)slots.TryRecv();
    }
  }
  handshaking.closeAll();
  handshakes.Stop();
}

void tcpListener::Stop() {
  raiseStop_();
  std::shared_ptr<net::TCPListener> active;
  {
    std::shared_lock g(mut_);
    active = active_;
  }
  // Wakes a waiting accept at once and releases the port.
  if (active) (void)active->Close();
}

base::Error tcpListener::Error() const {
  std::shared_lock g(mut_);
  return err_;
}

std::vector<util::URL> tcpListener::WANAddresses() const {
  std::vector<util::URL> out{uri_};
  std::shared_lock g(mut_);
  if (!mapping_) return out;
  for (const auto& a : mapping_->ExternalAddresses()) {
    util::URL u = uri_;
    u.Host = a.String();
    out.push_back(std::move(u));
    if (a.IP && !a.IP->IsUnspecified()) {
      util::URL any = uri_;
      any.Host = net::JoinHostPort("0.0.0.0", std::to_string(a.Port));
      out.push_back(std::move(any));
    }
  }
  return out;
}

}  // namespace tw::connections

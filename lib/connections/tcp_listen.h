// The TCP transport's listening side: one listener per TCP listen address.
// It accepts connections, hands each to a handshake task of its own (at
// most kMaxHandshakesInFlight at once), and puts every connection whose
// TLS handshake succeeded on the service's queue as "tcp-server" with
// priority 10. While it listens it holds a port mapping of the NAT service
// and reports the mapping's external addresses as WAN addresses. Made by
// the service through the factory, run by its listener supervisor; the
// address listings may be called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "connections/structs.h"
#include "connections/util.h"
#include "net/listener.h"

namespace tw::connections {

// TLS handshakes of accepted connections running at once; at the limit the
// accept loop waits for one to end before it accepts more.
inline constexpr size_t kMaxHandshakesInFlight = 16;
// How long one accept waits before the loop looks at the stop signal.
inline constexpr base::Duration kAcceptTimeout = base::Seconds(1);

class tcpListenerFactory final : public listenerFactory {
 public:
  std::shared_ptr<genericListener> New(const util::URL& uri, config::Wrapper& cfg,
                                       const net::TLSContext& tls, std::shared_ptr<ConnQueue> conns,
                                       std::shared_ptr<nat::Service> natService) const override;
  // TCP is never switched off.
  base::Error Valid(const config::Configuration&) const override { return {}; }
};

class tcpListener final : public genericListener {
 public:
  // uri with its port completed; borrows cfg and factory. Each accepted
  // connection's handshake gets handshakeTimeout.
  tcpListener(util::URL uri, config::Wrapper& cfg, net::TLSContext tls,
              std::shared_ptr<ConnQueue> conns, const listenerFactory& factory,
              std::shared_ptr<nat::Service> natService,
              base::Duration handshakeTimeout = kTLSHandshakeTimeout);
  tcpListener(const tcpListener&) = delete;
  tcpListener& operator=(const tcpListener&) = delete;

  // Listens and accepts until stopped; returns the failure to listen.
  base::Error Serve(const base::Context& ctx) override;
  // Raises the stop signal; Serve returns promptly. Later calls do nothing.
  void Stop() override;
  std::string String() const override { return uri_.String(); }

  base::Error Error() const override;
  const listenerFactory& Factory() const override { return factory_; }
  std::vector<util::URL> LANAddresses() const override { return {uri_}; }
  std::string NATType() const override { return "unknown"; }
  void OnAddressesChanged(AddressesChangedFn fn) override {
    notifier_.OnAddressesChanged(std::move(fn));
  }
  util::URL URI() const override { return uri_; }
  // The listen URL, then for each external address of the mapping a copy
  // with that address and, when it has an IP, one with 0.0.0.0 and its port.
  std::vector<util::URL> WANAddresses() const override;

 private:
  // Records and logs a failure to listen.
  base::Error failed(base::Error err);
  // The accept loop; returns when stopped.
  void acceptLoop(net::TCPListener& listener, const base::Context& run);

  onAddressesChangedNotifier notifier_;

  // Set at construction.
  const util::URL uri_;
  config::Wrapper& cfg_;
  const net::TLSContext tlsCfg_;
  base::Context stop_;
  std::function<void()> raiseStop_;
  const std::shared_ptr<ConnQueue> conns_;
  const listenerFactory& factory_;
  const std::shared_ptr<nat::Service> natService_;
  const base::Duration handshakeTimeout_;

  mutable std::shared_mutex mut_;
  // Guarded by mut_.
  std::shared_ptr<nat::Mapping> mapping_;  // while Serve accepts
  base::Error err_;
  std::shared_ptr<net::TCPListener> active_;  // the socket Serve listens on
};

}  // namespace tw::connections

// The relay transport's listening side: one listener per relay or pool
// listen address. It keeps the device registered through a relay client,
// hands each session invitation to a task of its own (join, socket options,
// timed TLS handshake in the role the invitation gives, hand-over as
// "relay-server" with priority 200; at most kMaxRelayInvitationsInFlight at
// once), and reports the relay in use as its LAN and WAN address. Made by
// the service through the factory, run by its listener supervisor; the
// address listings and Error may be called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "connections/structs.h"
#include "connections/util.h"
#include "relay/client/client.h"

namespace tw::connections {

// Invitations being joined and handshaken at once; at the limit the
// listener waits for one to end before it takes the next.
inline constexpr size_t kMaxRelayInvitationsInFlight = 16;
// How often the listener looks whether the relay in use changed.
inline constexpr base::Duration kRelayAddressLook = base::Seconds(10);
// The connect time-out of the listener's relay client.
inline constexpr base::Duration kRelayConnectTimeout = base::Seconds(10);
// The shortest wait before a new registration after the relay was lost,
// whatever relayReconnectIntervalM says, so a relay that refuses at once
// is not hammered.
inline constexpr base::Duration kMinRelayRetry = base::Minutes(1);

// The seams of a relay listener; every one has a working default.
struct relayListenerOptions {
  base::Clock* clock = nullptr;  // RealClock() when null; also the client's
  base::Duration handshakeTimeout = kTLSHandshakeTimeout;
  // Handed to the relay client (the pool fetch and latency probe).
  relay::client::ClientOptions client;
  // Makes the relay client; relay::client::NewClient when empty.
  std::function<base::Result<std::shared_ptr<relay::client::RelayClient>>(
      const util::URL&, const tlsutil::Certificate&, base::Duration, relay::client::ClientOptions)>
      newClient;
};

class relayListenerFactory final : public listenerFactory {
 public:
  explicit relayListenerFactory(relayListenerOptions opts = {}) : opts_(std::move(opts)) {}
  // The NAT service is not used: a relay listener maps no port.
  std::shared_ptr<genericListener> New(const util::URL& uri, config::Wrapper& cfg,
                                       const net::TLSContext& tls, std::shared_ptr<ConnQueue> conns,
                                       std::shared_ptr<nat::Service> natService) const override;
  // errDisabled unless relaysEnabled is on.
  base::Error Valid(const config::Configuration& cfg) const override;

 private:
  const relayListenerOptions opts_;
};

class relayListener final : public genericListener {
 public:
  // Borrows cfg and factory.
  relayListener(util::URL uri, config::Wrapper& cfg, net::TLSContext tls,
                std::shared_ptr<ConnQueue> conns, const listenerFactory& factory,
                relayListenerOptions opts = {});
  relayListener(const relayListener&) = delete;
  relayListener& operator=(const relayListener&) = delete;

  // Registers through a new relay client and serves its invitations until
  // the client's queue ends; when the relay was lost, waits
  // relayReconnectIntervalM (read each time, at least kMinRelayRetry) and
  // registers again through a fresh client. Ends on a stop; returns the
  // failure to make a client.
  base::Error Serve(const base::Context& ctx) override;
  // Stops the client, which ends Serve; also when it comes while Serve is
  // still making its client. Later calls do nothing.
  void Stop() override;
  std::string String() const override { return uri_.String(); }

  // The listener's own failure first, then the client's.
  base::Error Error() const override;
  const listenerFactory& Factory() const override { return factory_; }
  std::vector<util::URL> LANAddresses() const override { return WANAddresses(); }
  std::string NATType() const override { return "unknown"; }
  void OnAddressesChanged(AddressesChangedFn fn) override {
    notifier_.OnAddressesChanged(std::move(fn));
  }
  util::URL URI() const override { return uri_; }
  // The relay where the device is registered now; none before that.
  std::vector<util::URL> WANAddresses() const override;

 private:
  // One client's run: made, served until its queue ends.
  base::Error serveClient(const base::Context& ctx);
  base::Duration retryInterval() const;
  // One invitation: join, options, handshake, hand-over.
  void serveInvitation(const relay::protocol::SessionInvitation& inv, inFlightConns& handshaking,
                       const base::Context& run);

  onAddressesChangedNotifier notifier_;

  // Set at construction.
  const util::URL uri_;
  config::Wrapper& cfg_;
  const net::TLSContext tlsCfg_;
  const std::shared_ptr<ConnQueue> conns_;
  const listenerFactory& factory_;
  const relayListenerOptions opts_;
  base::Clock& clock_;
  base::Context stop_;
  std::function<void()> raiseStop_;

  mutable std::shared_mutex mut_;
  // Guarded by mut_.
  base::Error err_;
  std::shared_ptr<relay::client::RelayClient> client_;
};

}  // namespace tw::connections

// The connection service stands between the network and the model for every
// device connection. It owns a listener per configured listen address, the
// dial loop that keeps every configured device connected over the best
// transport, the handler that authenticates each new connection and hands
// it to the model, the rate limiter and the port-mapping service. It
// follows configuration changes as a committer and answers questions about
// the device's own addresses and the listeners' state.
//
// One per process, made by start-up after the model; nothing runs until its
// Serve runs (under the root supervisor). It borrows the configuration and
// the model, which must outlive it. Every operation is safe from any
// thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/supervisor.h"
#include "base/taskpool.h"
#include "config/wrapper.h"
#include "connections/limiter.h"
#include "connections/structs.h"
#include "connections/util.h"
#include "events/events.h"
#include "modelview/connmodel.h"
#include "nat/service.h"
#include "net/tls.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::connections {

// How long a peer has, after the TLS handshake, to complete the hello
// exchange.
inline constexpr base::Duration kHelloTimeout = base::Seconds(20);
// Devices dialed at once in one pass of the dial loop.
inline constexpr size_t kMaxDialWorkers = 512;
// Addresses dialed at once over all devices (each dial is bounded by the
// dialer's own time limits).
inline constexpr size_t kMaxConcurrentDials = 512;
// Connections in the handler at once (hello exchange up to handing them to
// the model); at the limit the handler takes no more from the queue, so
// listeners and dialers wait.
inline constexpr size_t kMaxHandlersInFlight = 256;

// One listener's state as the REST API shows it.
struct ListenerStatus {
  std::optional<std::string> error;  // only when the listener failed
  std::vector<std::string> lanAddresses;
  std::vector<std::string> wanAddresses;
};

// The seams of the service; every one has a working default.
struct ServiceOptions {
  base::Clock* clock = nullptr;   // RealClock() when null
  events::Logger* bus = nullptr;  // events::Default() when null
  // The scheme tables; the process-wide ones when null.
  const ListenerFactories* listeners = nullptr;
  const DialerFactories* dialers = nullptr;
  // The port-mapping service; nat::NewService when null.
  std::shared_ptr<nat::Service> natService;
  base::Duration helloTimeout = kHelloTimeout;
  // The networks of the machine's interfaces; osutil::GetLans when empty.
  LANsFn lans;
};

// The process-wide scheme tables: "tcp", "tcp4", "tcp6", the relays
// ("relay", and for listening the pools "dynamic+http" and "dynamic+https"),
// and the deprecated "kcp", "kcp4", "kcp6".
const ListenerFactories& DefaultListenerFactories();
const DialerFactories& DefaultDialerFactories();

class Service final : public base::Service {
 public:
  // Use NewService.
  Service(config::Wrapper& cfg, const protocol::DeviceID& myID, modelview::Model& model,
          net::TLSContext tlsCfg, std::string bepProtocolName, std::string tlsDefaultCommonName,
          ServiceOptions opts);
  // Stops everything it runs and waits for it.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service supervisor's: the dial loop, the handler, the listeners
  // and (while natEnabled is on) the port-mapping service.
  base::Error Serve(const base::Context& ctx) override { return supervisor_->Serve(ctx); }
  void Stop() override { supervisor_->Stop(); }
  std::string String() const override { return "connections.Service"; }

  // Accepts every configuration.
  base::Error VerifyConfiguration(const config::Configuration&, const config::Configuration&) {
    return {};
  }
  // Creates listeners for new listen addresses, stops those of removed
  // addresses or invalid factories, starts or stops the port-mapping
  // service and forgets the warnings of removed devices. Always true.
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to);

  // Every listener's LAN and WAN addresses, and the WAN addresses alone,
  // unique and sorted.
  std::vector<std::string> AllAddresses() const;
  std::vector<std::string> ExternalAddresses() const;
  // By listen address.
  std::map<std::string, ListenerStatus> Status() const;
  // The first listener's NAT type other than "unknown"; else "unknown".
  std::string NATType() const;

  // The factory of the URL's scheme, unless it is invalid under cfg (its
  // Valid's error); an unknown scheme fails with
  // "unknown address scheme \"<scheme>\"".
  base::Result<std::shared_ptr<const listenerFactory>> getListenerFactory(
      const config::Configuration& cfg, const util::URL& uri) const;
  base::Result<std::shared_ptr<const dialerFactory>> getDialerFactory(
      const config::Configuration& cfg, const util::URL& uri) const;

 private:
  friend std::shared_ptr<Service> NewService(config::Wrapper& cfg, const protocol::DeviceID& myID,
                                             modelview::Model& model, net::TLSContext tlsCfg,
                                             std::string bepProtocolName,
                                             std::string tlsDefaultCommonName, ServiceOptions opts);
  // Tests reach the handler and the dial loop directly.
  friend class ServiceTestPeer;
  class serviceFunc;
  struct passState;
  struct dialTarget;

  // ---- Listeners (service.cpp) ----
  // Called with the write lock held.
  void createListener(std::shared_ptr<const listenerFactory> factory, const util::URL& uri,
                      const std::string& key);
  void logListenAddressesChangedEvent(genericListener& l);

  // ---- The connection handler (handler.cpp) ----
  void handle(const base::Context& ctx);
  void internalHandle(std::unique_ptr<internalConn> c, inFlightConns& hellos);

  // ---- The dial loop (dialloop.cpp) ----
  void connect(const base::Context& ctx);
  void connectDevice(const config::DeviceConfiguration& dev, passState& pass);
  // The device's addresses that discovery knows: none until the discovery
  // front exists.
  std::vector<std::string> discoveredAddresses(const protocol::DeviceID& id);
  std::unique_ptr<internalConn> dialParallel(const protocol::DeviceID& id,
                                             std::vector<dialTarget> targets, passState& pass);

  // Set at construction.
  config::Wrapper& cfg_;
  const protocol::DeviceID myID_;
  modelview::Model& model_;
  const net::TLSContext tlsCfg_;
  const std::string bepProtocolName_;
  const std::string tlsDefaultCommonName_;
  base::Clock& clock_;
  events::Logger& bus_;
  const ListenerFactories& listenerFactories_;
  const DialerFactories& dialerFactories_;
  const base::Duration helloTimeout_;
  const LANsFn lans_;
  const std::shared_ptr<ConnQueue> conns_;
  std::shared_ptr<limiter> limiter_;
  const std::shared_ptr<nat::Service> natService_;
  warningLimiters warnings_;
  std::shared_ptr<config::Committer> committer_;  // subscribed to cfg_
  std::unique_ptr<base::Supervisor> supervisor_;
  std::shared_ptr<base::Supervisor> listenerSupervisor_;
  std::shared_ptr<serviceFunc> dialLoop_;
  std::shared_ptr<serviceFunc> handler_;

  // The dial loop's locks: nextLock_ over a pass's seen list and next-dial
  // table, dialLock_ around each discovery lookup.
  sync::Mutex nextLock_;
  sync::Mutex dialLock_;

  mutable sync::RWMutex listenersMut_;
  // Guarded by listenersMut_.
  std::map<std::string, std::shared_ptr<genericListener>> listeners_;
  std::map<std::string, base::Supervisor::Token> listenerTokens_;
  std::optional<base::Supervisor::Token> natServiceToken_;
};

// The service, subscribed to cfg, with listeners for the configured listen
// addresses already made (nothing runs until Serve). bepProtocolName is the
// application protocol peers must agree on ("bep/1.0"); a device whose
// configuration names no certificate name must present one for
// tlsDefaultCommonName ("tarnwick").
std::shared_ptr<Service> NewService(config::Wrapper& cfg, const protocol::DeviceID& myID,
                                    modelview::Model& model, net::TLSContext tlsCfg,
                                    std::string bepProtocolName, std::string tlsDefaultCommonName,
                                    ServiceOptions opts = {});

}  // namespace tw::connections

// What every transport of the connection service shares: the kinds of
// connection, the authenticated connection a listener or dialer produces
// (internalConn), the queue that carries it to the connection handler, the
// listener and dialer interfaces with their factories, and the device
// connection the model receives (completeConn). Internal to
// lib/connections and its tests. Safe from any thread unless a class says
// otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "modelview/connection.h"
#include "modelview/connmodel.h"
#include "nat/service.h"
#include "net/tls.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "util/url.h"

namespace tw::connections {

class limiter;

// A factory's Valid answers these; the service and the dial loop log them
// at debug level instead of as failures.
extern const base::Error errDisabled;    // "disabled by configuration"
extern const base::Error errDeprecated;  // "deprecated protocol"

// The transport and the side of a connection: "client" dialed, "server"
// accepted.
enum connType : int {
  connTypeRelayClient = 0,
  connTypeRelayServer = 1,
  connTypeTCPClient = 2,
  connTypeTCPServer = 3,
};
// "relay-client", "relay-server", "tcp-client", "tcp-server"; "unknown-type"
// for any other value.
std::string_view connTypeString(connType t);
// "relay", "tcp"; "unknown" for any other value.
std::string_view connTypeTransport(connType t);

// Priorities: lower is better.
inline constexpr int kTCPPriority = 10;
inline constexpr int kRelayPriority = 200;

// A TLS connection whose handshake is done, as a listener accepted it or a
// dialer opened it, with its kind and priority. Owns the TLS connection.
class internalConn {
 public:
  internalConn(std::unique_ptr<net::TLSConn> conn, connType type, int priority)
      : conn_(std::move(conn)), type_(type), priority_(priority) {}
  internalConn(const internalConn&) = delete;
  internalConn& operator=(const internalConn&) = delete;

  net::TLSConn& TLS() { return *conn_; }
  // Closes the TLS connection; never blocks.
  base::Error Close() { return conn_->Close(); }
  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

  std::string Type() const { return std::string(connTypeString(type_)); }
  int Priority() const { return priority_; }
  // The transport text, with "4" or "6" when the local address tells the
  // IP family.
  std::string Transport() const;
  // "<local>-<remote>/<type>".
  std::string String() const;

 private:
  const std::unique_ptr<net::TLSConn> conn_;
  const connType type_;
  const int priority_;
};

// Finished connections on their way to the handler: unbuffered, so a
// listener or dialer hands one over only while the handler takes it.
using ConnQueue = base::Chan<std::unique_ptr<internalConn>>;

class genericListener;
class listenerFactory;

// Told that a listener's addresses changed.
using AddressesChangedFn = std::function<void(genericListener&)>;

// The callbacks of a listener's address changes. Callbacks are added before
// the listener's Serve starts, so the list needs no lock.
class onAddressesChangedNotifier {
 public:
  void OnAddressesChanged(AddressesChangedFn fn) { fns_.push_back(std::move(fn)); }
  // Calls every callback in order of registration, on the calling task.
  void notifyAddressesChanged(genericListener& l) {
    for (const auto& fn : fns_) fn(l);
  }

 private:
  std::vector<AddressesChangedFn> fns_;
};

// A listener of one listen address. Serve listens and hands every
// authenticated connection to the queue it was made with; the service's
// listener supervisor runs it and runs it again after it returns.
class genericListener : public base::Service {
 public:
  // The last failure to listen; none while listening worked.
  virtual base::Error Error() const = 0;
  virtual const listenerFactory& Factory() const = 0;
  virtual std::vector<util::URL> LANAddresses() const = 0;
  virtual std::string NATType() const = 0;
  virtual void OnAddressesChanged(AddressesChangedFn fn) = 0;
  // The listen URL.
  virtual util::URL URI() const = 0;
  virtual std::vector<util::URL> WANAddresses() const = 0;
};

// Opens connections of one transport. Many dials may run at once.
class genericDialer {
 public:
  virtual ~genericDialer() = default;
  virtual base::Result<std::unique_ptr<internalConn>> Dial(const protocol::DeviceID& id,
                                                           const util::URL& uri) = 0;
  // How long before the same address may be dialed again.
  virtual base::Duration RedialFrequency() const = 0;
};

class listenerFactory {
 public:
  virtual ~listenerFactory() = default;
  // Borrows cfg, which must outlive the listener.
  virtual std::shared_ptr<genericListener> New(const util::URL& uri, config::Wrapper& cfg,
                                               const net::TLSContext& tls,
                                               std::shared_ptr<ConnQueue> conns,
                                               std::shared_ptr<nat::Service> natService) const = 0;
  // An error when listeners of this kind must not run under cfg.
  virtual base::Error Valid(const config::Configuration& cfg) const = 0;
};

class dialerFactory {
 public:
  virtual ~dialerFactory() = default;
  // True when a connection of this dialer never counts as one on the LAN.
  virtual bool AlwaysWAN() const = 0;
  // Borrows cfg, which must outlive the dialer.
  virtual std::unique_ptr<genericDialer> New(config::Wrapper& cfg,
                                             const net::TLSContext& tls) const = 0;
  virtual int Priority() const = 0;
  // The name in log lines.
  virtual std::string String() const = 0;
  // An error when this dialer must not be used under cfg.
  virtual base::Error Valid(const config::Configuration& cfg) const = 0;
};

// The scheme tables: URL scheme to factory. Filled once, then only read.
using ListenerFactories =
    std::map<std::string, std::shared_ptr<const listenerFactory>, std::less<>>;
using DialerFactories = std::map<std::string, std::shared_ptr<const dialerFactory>, std::less<>>;

// The device connection handed to the model: the authenticated connection
// and the protocol connection over it, reading and writing through the
// rate limiter. The model receives the protocol messages; when the protocol
// connection closes, the TLS connection is closed too, so its reader ends,
// and the model hears Closed with this connection. Destroying the last
// handle on one of the connection's own tasks (the model's Closed usually
// does) leaves the teardown to a task of its own.
std::shared_ptr<modelview::Connection> newCompleteConn(std::unique_ptr<internalConn> conn,
                                                       const protocol::DeviceID& id, limiter& lim,
                                                       bool isLAN, modelview::Model& model,
                                                       protocol::Compression compression,
                                                       base::Clock& clock);

// Tests: waits until every device connection made so far is torn down
// (on whichever task); the caller must have let go of its handles.
void waitForConnsGone();

}  // namespace tw::connections

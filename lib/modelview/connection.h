// Connection: one authenticated device connection as the connection service
// hands it to the model: the protocol connection together with what its
// transport tells about it. The connection service makes one per accepted or
// dialed connection and shares it with the model, which keeps it while it is
// the device's current connection. Every operation is safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "protocol/protocol.h"

namespace tw::modelview {

class Connection : public protocol::Connection {
 public:
  ~Connection() override;

  // Closes the transport at once and does not wait; the protocol
  // connection's reader then fails and reports Closed to its receiver once,
  // from a task of the connection's own. Never blocks, so the model may call
  // it while holding its locks.
  virtual base::Error Close() = 0;
  // Lower is better: 10 for TCP, 200 for relays.
  virtual int Priority() const = 0;
  // The peer's network address as "host:port"; empty when unknown.
  virtual std::string RemoteAddr() const = 0;
  // "<local address>-<remote address>/<type>".
  virtual std::string String() const = 0;
  // "tcp" or "relay", with "4" or "6" appended when the local address tells
  // the IP family.
  virtual std::string Transport() const = 0;
  // "relay-client", "relay-server", "tcp-client" or "tcp-server".
  virtual std::string Type() const = 0;
};

}  // namespace tw::modelview

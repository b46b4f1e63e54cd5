// Model: what the connection service requires of the model. The service
// itself calls GetHello and OnHello during the hello exchange, then
// Connection, then AddConnection; the protocol connection it builds calls the
// receiver operations of protocol::Model (message handlers, Request, Closed)
// on its own tasks. AddSharedFolderDevice and CloseDevice belong to the view
// but the connection service never calls them. Implemented by model::Model;
// the connection service borrows it for its whole life. Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "modelview/connection.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "protocol/hello.h"
#include "protocol/protocol.h"

namespace tw::modelview {

class Model : public protocol::Model {
 public:
  ~Model() override;

  // Registers the connection as the device's current one (replacing and
  // closing an older one), starts it and sends the own cluster
  // configuration.
  virtual void AddConnection(std::shared_ptr<modelview::Connection> conn,
                             const protocol::HelloResult& hello) = 0;
  // Shares the folder with the device in memory.
  virtual void AddSharedFolderDevice(const std::string& folder,
                                     const protocol::DeviceID& device) = 0;
  // Closes the device's current connection, when there is one.
  virtual void CloseDevice(const protocol::DeviceID& device) = 0;
  // The device's current connection; null when it is not connected.
  virtual std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) = 0;
  // The hello to send to the device.
  virtual protocol::Hello GetHello(const protocol::DeviceID& device) = 0;
  // An error refuses the device ("device is ignored", "device is paused",
  // "network not allowed"); remoteAddr is "host:port".
  virtual base::Error OnHello(const protocol::DeviceID& device, const std::string& remoteAddr,
                              const protocol::HelloResult& hello) = 0;
};

}  // namespace tw::modelview

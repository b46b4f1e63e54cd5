// TempIndexConnection: what the progress emitter needs of a device
// connection subscribed to temporary indexes: the device it leads to and a
// way to send it download-progress messages. The model's connection type
// provides it (the signatures are those of protocol::Connection, so one
// override serves both). Shared by the emitter's subscriptions and its send
// tasks, which may outlive the subscription; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "protocol/bep.h"
#include "protocol/deviceid.h"

namespace tw::model {

class TempIndexConnection {
 public:
  virtual ~TempIndexConnection() = default;

  // The peer's device; must answer at once, without waiting on anything.
  virtual protocol::DeviceID ID() const = 0;
  // Queues one DOWNLOAD_PROGRESS message for the folder's wire name. May
  // wait until the connection's writer takes the message or the
  // connection closes; a closed connection drops it.
  virtual void DownloadProgress(const std::string& folder,
                                std::vector<protocol::FileDownloadProgressUpdate> updates) = 0;
};

}  // namespace tw::model

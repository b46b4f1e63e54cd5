// Test support: a global discovery server on 127.0.0.1 for tests that run
// whole daemons. It serves HTTPS with a device certificate of its own (so
// clients pin it by device ID), asks for client certificates, stores each
// announcement under the device ID of the announcing certificate and
// answers lookups from what it stored (404 for unknown devices). Safe from
// any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpclient/fakeserver.h"
#include "protocol/deviceid.h"

namespace tw::discover::testing {

class FakeDiscoveryServer {
 public:
  FakeDiscoveryServer();

  // "https://127.0.0.1:port/v2/?id=<its device ID>": a server entry for a
  // configuration.
  std::string ServerURL() const;
  const protocol::DeviceID& ID() const { return id_; }
  // What the device announced last; empty when it never announced.
  std::vector<std::string> Announced(const protocol::DeviceID& device) const;

 private:
  httpclient::testing::FakeResponse answer(const httpclient::testing::RecordedRequest& r);

  protocol::DeviceID id_;
  mutable std::mutex mu_;
  std::map<protocol::DeviceID, std::vector<std::string>> announced_;  // guarded by mu_
  std::unique_ptr<httpclient::testing::FakeServer> server_;           // last: uses the above
};

}  // namespace tw::discover::testing

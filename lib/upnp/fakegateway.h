// Test support: a UPnP Internet gateway (version 1, one WAN IP connection
// service) for tests in a network namespace: it answers SSDP searches on
// the group joined on one interface, serves its description and SOAP
// control through a forwarder on that interface's address, records every
// AddPortMapping and forwards each mapped TCP port to the internal client.
// Construct it inside the namespace. Safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/fakeserver.h"
#include "pmp/fakegateway.h"

namespace tw::upnp::testing {

struct PortMappingRequest {
  int externalPort = 0;
  int internalPort = 0;
  std::string internalClient;
  std::string leaseDuration;
};

class FakeIGD {
 public:
  // address: the interface's IPv4 address (also the external address it
  // reports); interfaceIndex: where it joins the SSDP group.
  FakeIGD(std::string address, int interfaceIndex);
  ~FakeIGD();
  FakeIGD(const FakeIGD&) = delete;
  FakeIGD& operator=(const FakeIGD&) = delete;

  std::vector<PortMappingRequest> Mappings() const;
  // The forwarder of a mapped port; null when there is none.
  pmp::testing::TCPForwarder* Forwarder(int externalPort);

 private:
  void serveSSDP();
  httpclient::testing::FakeResponse control(const httpclient::testing::RecordedRequest& r);

  const std::string address_;
  httpclient::testing::FakeServer http_;
  std::unique_ptr<pmp::testing::TCPForwarder> front_;  // address_ to http_
  int ssdpFd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<PortMappingRequest> mappings_;                               // guarded by mu_
  std::map<int, std::unique_ptr<pmp::testing::TCPForwarder>> forwarders_;  // guarded by mu_
  std::thread ssdp_;
};

}  // namespace tw::upnp::testing

/*
 * Plays a discovery server for tests: a POST stores addresses under the device ID of the client
 * certificate, a GET returns them. Both go through answer, and the mutex guards the stored map
 * against Announced running on another thread.
 */
#include "discover/fakediscovery.h"

#include <nlohmann/json.hpp>

#include "httpclient/testca.h"

namespace tw::discover::testing {

using httpclient::testing::FakeResponse;
using httpclient::testing::RecordedRequest;

FakeDiscoveryServer::FakeDiscoveryServer() {
  auto cert = httpclient::testing::SelfSigned("discovery");
  id_ = protocol::NewDeviceID(cert.Leaf());
  server_ =
      std::make_unique<httpclient::testing::FakeServer>(httpclient::testing::FakeServer::Options{
          .certificate = cert, .requestClientCertificate = true});
  server_->Handle([this](const RecordedRequest& r) { return answer(r); });
}

std::string FakeDiscoveryServer::ServerURL() const {
  return server_->URL("/v2/") + "?id=" + id_.String();
}

std::vector<std::string> FakeDiscoveryServer::Announced(const protocol::DeviceID& device) const {
  std::lock_guard lk(mu_);
  auto it = announced_.find(device);
  return it == announced_.end() ? std::vector<std::string>{} : it->second;
}

FakeResponse FakeDiscoveryServer::answer(const RecordedRequest& r) {
  if (r.method == "POST") {
    // The certificate is the only source of the announcing device's ID, so without one there is
    // nothing to store under.
    if (r.clientCertificates.empty()) return {.status = 403};
    // With exceptions turned off, bad JSON gives a discarded value, answered with 400.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.contains("addresses") || !j["addresses"].is_array()) {
      return {.status = 400};
    }
    std::vector<std::string> addrs;
    for (const auto& a : j["addresses"]) {
      if (a.is_string()) addrs.push_back(a.get<std::string>());
    }
    std::lock_guard lk(mu_);
    // A new announcement replaces the device's earlier one, even with an empty list.
    announced_[protocol::NewDeviceID(r.clientCertificates[0])] = addrs;
    return {.status = 204};
  }
  const std::string key = "device=";
  size_t at = r.target.find(key);
  if (r.method != "GET" || at == std::string::npos) return {.status = 400};
  // Everything after "device=" is read as the ID, so it must come last in the target.
  auto device = protocol::DeviceIDFromString(r.target.substr(at + key.size()));
  if (!device) return {.status = 400};
  std::lock_guard lk(mu_);
  auto it = announced_.find(*device);
  if (it == announced_.end()) return {.status = 404};
  return {.body = nlohmann::json{{"addresses", it->second}}.dump()};
}

}  // namespace tw::discover::testing

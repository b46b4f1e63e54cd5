/*
 * Scripts an HTTP fake server to answer as a relay pool: PoolDocument turns URLs into JSON,
 * SetRelays passes that to SetBody, and the constructor starts with an empty list.
 */
#include "relay/testing/fakepool.h"

#include <nlohmann/json.hpp>

namespace tw::relay::testing {

std::string PoolDocument(const std::vector<std::string>& urls) {
  nlohmann::json relays = nlohmann::json::array();
  // One URL "a" gives {"relays":[{"url":"a"}]}; no URLs give an empty array, not null, because
  // relays starts as an array.
  for (const auto& u : urls) relays.push_back({{"url", u}});
  return nlohmann::json{{"relays", relays}}.dump();
}

FakePool::FakePool(tlsutil::Certificate cert)
    : tls_(!cert.Empty()), srv_(httpclient::testing::FakeServer::Options{.certificate = cert}) {
  SetRelays({});
}

void FakePool::SetRelays(const std::vector<std::string>& urls) { SetBody(PoolDocument(urls)); }

void FakePool::SetBody(std::string body, int status) {
  srv_.Respond(httpclient::testing::FakeResponse{.status = status,
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .body = std::move(body)});
}

std::string FakePool::URL(std::string_view pathAndQuery) const {
  return std::string(tls_ ? "dynamic+https://" : "dynamic+http://") + srv_.Addr() +
         std::string(pathAndQuery);
}

}  // namespace tw::relay::testing

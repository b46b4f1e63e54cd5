// FakePool: a relay pool endpoint for tests, over HTTP or HTTPS on
// 127.0.0.1, answering every GET with a pool document (or a scripted
// body). Built on the HTTP client's fake server; records the requests.
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpclient/fakeserver.h"
#include "tlsutil/certificate.h"

namespace tw::relay::testing {

class FakePool {
 public:
  // HTTPS with cert when given, else plain HTTP.
  explicit FakePool(tlsutil::Certificate cert = {});
  FakePool(const FakePool&) = delete;
  FakePool& operator=(const FakePool&) = delete;

  // Every later answer: a document listing these relay URLs.
  void SetRelays(const std::vector<std::string>& urls);
  // Every later answer: this body as it stands, with this status.
  void SetBody(std::string body, int status = 200);
  // "dynamic+http(s)://127.0.0.1:<port>" followed by pathAndQuery.
  std::string URL(std::string_view pathAndQuery = "/endpoint") const;
  std::vector<httpclient::testing::RecordedRequest> Requests() const { return srv_.Requests(); }

 private:
  const bool tls_;
  httpclient::testing::FakeServer srv_;
};

// The pool document of these relay URLs.
std::string PoolDocument(const std::vector<std::string>& urls);

}  // namespace tw::relay::testing

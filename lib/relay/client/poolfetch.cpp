#include <fmt/core.h>

#include "httpclient/client.h"
#include "relay/client/dynamic.h"

namespace tw::relay::client {

base::Result<std::string> fetchPoolDocument(const std::string& url, const base::Context& ctx) {
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kPoolFetchTimeout;
  req.maxBodyBytes = static_cast<int64_t>(kMaxPoolDocumentBytes);
  req.ctx = ctx;
  auto resp = httpclient::Default().Do(req);
  if (!resp) {
    // Nothing beyond the limit is read; the document counts as undecodable.
    if (base::Is(resp.error(), httpclient::ErrBodyTooLarge)) {
      return base::Fail(base::NewErrorWithCause(
          fmt::format("pool document exceeds {} bytes", kMaxPoolDocumentBytes), resp.error()));
    }
    return base::Fail(resp.error());
  }
  // Decoded whatever the status: a pool that answers with an error still
  // names its relays, or fails to decode.
  return std::move(resp->body);
}

}  // namespace tw::relay::client

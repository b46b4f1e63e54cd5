// The parts of the global discovery client that its tests reach: the
// server options and the client itself. Internal to lib/discover.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "discover/global.h"
#include "httpclient/client.h"
#include "protocol/deviceid.h"

namespace tw::discover {

struct serverOptions {
  bool insecure = false;    // the server's certificate chain is not verified
  bool noAnnounce = false;  // never announce
  bool noLookup = false;    // never look up
  std::string id;           // the device ID the server must prove; empty when none

  bool operator==(const serverOptions&) const = default;
};

// The server URL without its query, and the options its query holds.
base::Result<std::pair<std::string, serverOptions>> parseOptions(std::string_view server);

// The addresses of a lookup answer's body ({"addresses": [...]}); none
// when the member is missing or null.
base::Result<std::vector<std::string>> decodeLookupAnswer(std::string_view body);

class globalClient final : public FinderService {
 public:
  globalClient(std::string server, serverOptions opts, std::optional<protocol::DeviceID> id,
               const tlsutil::Certificate& cert, std::shared_ptr<const AddressLister> addrList,
               GlobalOptions gopts);

  std::optional<CacheMap> Cache() const override { return std::nullopt; }
  base::Error Error() const override;
  LookupResult Lookup(const protocol::DeviceID& device) override;
  base::Error Serve(const base::Context& ctx) override;
  void Stop() override;
  std::string String() const override { return "global@" + server_; }

  // Events the announcement loop has taken from the bus.
  int EventsSeen() const { return eventsSeen_.load(); }

 private:
  // The announcement; returns when the next one is due.
  base::Duration sendAnnouncement(const base::Context& ctx);
  // The pin of the server's device ID, on a finished request.
  base::Result<httpclient::Response> checked(base::Result<httpclient::Response> r) const;
  void setError(base::Error err);

  // Set at construction.
  const std::string server_;
  const std::shared_ptr<const AddressLister> addrList_;
  const std::optional<protocol::DeviceID> id_;
  const bool noAnnounce_;
  const bool noLookup_;
  base::Clock& clock_;
  events::Logger& bus_;
  const httpclient::Client announceClient_;
  const httpclient::Client queryClient_;

  base::Chan<int> stop_{0};
  std::once_flag stopOnce_;
  std::atomic<int> eventsSeen_{0};

  mutable std::mutex mu_;
  base::Error err_;  // guarded by mu_
};

}  // namespace tw::discover

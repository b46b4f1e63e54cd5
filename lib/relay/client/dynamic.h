// The pool client: serves a "dynamic+http(s)://" listen address. It fetches
// the pool document once, orders the relays by measured latency (buckets
// of 50 ms, shuffled inside each), and runs a static client on one relay
// after another, in its own serve thread, until the list is used up or it
// is stopped. Internal to lib/relay and its tests; the operations are safe
// from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "rand/pseudo.h"
#include "relay/client/client.h"

namespace tw::relay::client {

// The longest pool document read; a longer body does not decode.
inline constexpr size_t kMaxPoolDocumentBytes = 10 << 20;
// The whole pool fetch, answer included.
inline constexpr base::Duration kPoolFetchTimeout = base::Minutes(30);
// The time the latency probe gives one relay.
inline constexpr base::Duration kProbeTimeout = base::Seconds(1);
// What an unreachable or unparsable relay counts as.
inline constexpr base::Duration kUnreachableLatency = base::Hours(1);

extern const base::Error ErrNoConnectableRelay;  // "could not find a connectable relay"

class dynamicClient final : public RelayClient {
 public:
  dynamicClient(util::URL pooladdr, tlsutil::Certificate certs,
                std::shared_ptr<InvitationQueue> invitations, base::Duration timeout,
                ClientOptions opts);
  ~dynamicClient() override;
  dynamicClient(const dynamicClient&) = delete;
  dynamicClient& operator=(const dynamicClient&) = delete;

  void Serve() override;
  // Raises the stop signal and stops the static client running now.
  void Stop() override;
  // The running static client's; otherwise the recorded one.
  base::Error Error() const override;
  std::shared_ptr<InvitationQueue> Invitations() const override;
  // The running static client's; otherwise 1 hour.
  base::Duration Latency() const override;
  std::string String() const override;
  // The running static client's; otherwise none.
  std::shared_ptr<const util::URL> URI() const override;

 private:
  void setErr(base::Error err);

  // Set at construction.
  const util::URL pooladdr_;
  const tlsutil::Certificate certs_;
  const bool closeInvitationsOnFinish_;
  const base::Duration timeout_;
  const ClientOptions opts_;
  base::Context stop_;
  std::function<void()> raiseStop_;

  mutable std::shared_mutex mut_;
  // Guarded by mut_.
  base::Error err_;
  std::shared_ptr<RelayClient> client_;
  std::shared_ptr<InvitationQueue> invitations_;
};

std::shared_ptr<RelayClient> newDynamicClient(const util::URL& uri,
                                              const tlsutil::Certificate& certs,
                                              std::shared_ptr<InvitationQueue> invitations,
                                              base::Duration timeout, ClientOptions opts);

// The relay URLs of a pool document: the texts of every "url" member of the
// "relays" list, member names in any letter case. A body above
// kMaxPoolDocumentBytes, or one that is no such document, fails.
base::Result<std::vector<std::string>> decodePoolDocument(std::string_view body);

// The addresses in the order they are tried: by latency bucket (whole
// milliseconds / 50; unreachable ones count as 1 hour), each bucket
// shuffled with rng.
std::vector<std::string> relayAddressesOrder(const std::vector<std::string>& addrs,
                                             const LatencyProbeFn& probe, rand::PseudoRandom& rng);

// The default fetch: one GET through the process's HTTP client (its proxy
// settings and trust), within kPoolFetchTimeout, reading at most
// kMaxPoolDocumentBytes.
base::Result<std::string> fetchPoolDocument(const std::string& url, const base::Context& ctx);

// The default probe: a TCP connect through the proxy-aware dialer within
// kProbeTimeout, closed at once.
base::Result<base::Duration> probeLatency(const util::URL& relay);

}  // namespace tw::relay::client

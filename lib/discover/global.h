// Global discovery: a finder that works with one discovery server over
// HTTPS. It announces the device's external addresses to the server,
// proving who it is with the device certificate as TLS client certificate,
// renews the announcement when the server asks, and looks other devices up
// by device ID. The server URL's query holds the client's options
// ("insecure", "noannounce", "nolookup", "id" pinning the server's device
// ID). Made by start-up, one per server, and added to the front, whose
// supervisor runs its announcement loop. Borrows the address lister
// (shared). Safe from any thread; lookups may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "discover/cache.h"
#include "events/events.h"
#include "tlsutil/certificate.h"

namespace tw::discover {

// Every request to a server, answer included.
inline constexpr base::Duration kGlobalRequestTimeout = base::Seconds(5);
// A lookup answer longer than this is a failed lookup; nothing more is read.
inline constexpr int64_t kMaxLookupAnswerBytes = int64_t{1} << 20;
// When the next announcement goes out.
inline constexpr base::Duration kReannounceInterval = base::Minutes(30);
inline constexpr base::Duration kAnnounceRetryInterval = base::Minutes(5);
inline constexpr base::Duration kAnnounceAfterChange = base::Seconds(2);
// How long the front keeps a server's answer, and its failure.
inline constexpr base::Duration kGlobalCacheTime = base::Minutes(5);
inline constexpr base::Duration kGlobalNegCacheTime = base::Minutes(1);
// How long the front keeps a lookup-disabled server's refusal.
inline constexpr base::Duration kNoLookupCacheFor = base::Hours(1);

struct GlobalOptions {
  base::Clock* clock = nullptr;   // RealClock() when null
  events::Logger* bus = nullptr;  // events::Default() when null
  base::Duration requestTimeout = kGlobalRequestTimeout;
};

// A finder for the server URL, named "global@" and the URL without its
// query. Fails for a URL that does not parse, a scheme other than https
// (or http with both "insecure" and "noannounce"), and an "id" that is no
// device ID.
base::Result<std::shared_ptr<FinderService>> NewGlobal(
    std::string_view server, const tlsutil::Certificate& cert,
    std::shared_ptr<const AddressLister> addrList, GlobalOptions opts = {});

}  // namespace tw::discover

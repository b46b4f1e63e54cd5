// Name resolution bounded by a deadline. getaddrinfo cannot be interrupted,
// so a lookup that may be slow runs on a thread of its own; a caller that
// stops waiting leaves it behind to finish and free its result. Internal to
// the dialer and its tests; any thread may call it.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tw::dialer {

// Frees a resolved address list.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One blocking lookup: getaddrinfo's return code and list.
using Resolver = std::function<int(addrinfo** list)>;

// Runs resolve, giving up at deadline (never without one). On time-out
// returns net::ErrDeadline; on failure of the lookup, an error naming
// what. Blocks at most until the deadline.
base::Result<AddrInfoList> LookupWithin(
    Resolver resolve, const std::string& what,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tw::dialer

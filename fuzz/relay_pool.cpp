// The relay pool document comes from the pool server over HTTP(S). Any body
// must give relay URLs or fail cleanly; the URLs are then ordered for the
// dial as the pool client orders them (a probe that reaches nothing here),
// which keeps every one of them exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rand/pseudo.h"
#include "relay/client/dynamic.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto urls = relay::client::decodePoolDocument({reinterpret_cast<const char*>(data), size});
  if (!urls) return 0;
  rand::PseudoRandom rng(1);
  auto probe = [](const util::URL& u) -> base::Result<base::Duration> {
    return base::Milliseconds(static_cast<int64_t>(u.Host.size()) * 20);
  };
  auto ordered = relay::client::relayAddressesOrder(*urls, probe, rng);
  auto want = *urls;
  std::sort(want.begin(), want.end());
  std::sort(ordered.begin(), ordered.end());
  if (ordered != want) __builtin_trap();
  return 0;
}

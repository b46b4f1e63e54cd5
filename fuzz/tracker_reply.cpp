// Tracker replies come from a server on the network: any bytes must decode
// or fail cleanly, never crash or allocate by a length they claim.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tracker/struct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tw::tracker::DecodeTrackerResponse({reinterpret_cast<const char*>(data), size});
  if (r) {
    for (const auto& p : r->Peers) (void)p.DeviceID.size();
  }
  return 0;
}

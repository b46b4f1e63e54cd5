// Lookup answers come from the global discovery server, or from whoever
// stands between it and us when its certificate is not pinned. Any body
// must give a list of addresses or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discover/global_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tw::discover::decodeLookupAnswer({reinterpret_cast<const char*>(data), size});
  return 0;
}

// Duration and time parsers take text from configuration files and peers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base32.h"
#include "base/duration.h"
#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = tw::base::ParseDuration(s)) {
    auto again = tw::base::ParseDuration(d->String());
    if (!again || *again != *d) __builtin_trap();
  }
  (void)tw::base::ParseRFC3339(s);
  (void)tw::base::Base32Decode(s);
  return 0;
}

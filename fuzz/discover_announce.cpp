// Announcements come from anyone on the local network. Whatever decodes
// encodes again to bytes that decode to the same announcement.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discover/local.pb.h"

using tw::discover::Announce;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Announce a;
  if (a.Unmarshal({data, size})) return 0;
  std::vector<uint8_t> out;
  a.MarshalAppend(out);
  if (out.size() != a.ProtoSize()) __builtin_trap();
  Announce back;
  if (back.Unmarshal(out) || !(back == a)) __builtin_trap();
  return 0;
}

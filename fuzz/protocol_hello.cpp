// The hello reader is the first code to see a peer's bytes.
#include <cstddef>
#include <cstdint>

#include "protocol/hello.h"
#include "protocol/testing.h"

using namespace tw::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::BytesReader r(std::vector<uint8_t>(data, data + size));
  auto [res, err] = readHello(r);
  if (!err) {
    // What was read writes back and reads to the same texts.
    testing::CapturingWriter w;
    if (writeHello(w, Hello{res.DeviceName, res.ClientName, res.ClientVersion})) __builtin_trap();
    testing::BytesReader again(w.All());
    if (readHello(again) != std::pair{res, tw::base::Error()}) __builtin_trap();
  }
  return 0;
}

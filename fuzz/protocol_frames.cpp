// The frame reader takes whatever a peer sends after the hello: lengths,
// headers, LZ4 bodies. It must fail cleanly and never allocate on a claim.
// Every message it yields must frame again and read back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/framing.h"
#include "protocol/testing.h"

using namespace tw::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::BytesReader r(std::vector<uint8_t>(data, data + size));
  for (int frames = 0; frames < 64; frames++) {
    auto m = readMessage(r);
    if (!m) {
      if (m.error() == errUnknownMessage) continue;
      break;
    }
    for (auto c : {CompressNever, CompressAlways}) {
      testing::CapturingWriter w;
      if (writeMessage(w, *m, c, {})) __builtin_trap();
      testing::BytesReader again(w.All());
      auto back = readMessage(again);
      if (!back || !(*back == *m)) __builtin_trap();
    }
  }
  return 0;
}

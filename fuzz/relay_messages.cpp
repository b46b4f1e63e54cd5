// The relay message reader takes whatever a relay, or a stranger on the
// session port, sends. It must fail cleanly, never allocate on a claimed
// length, and every message it yields must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/testing.h"
#include "relay/protocol/protocol.h"

using namespace tw::relay::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::protocol::testing::BytesReader r(std::vector<uint8_t>(data, data + size));
  for (int messages = 0; messages < 64; messages++) {
    auto m = ReadMessage(r);
    if (!m) {
      // An unknown type consumed its payload; the next message follows.
      if (m.error() == ErrUnknownMessageType) continue;
      break;
    }
    tw::protocol::testing::CapturingWriter w;
    if (WriteMessage(w, *m)) __builtin_trap();
    tw::protocol::testing::BytesReader again(w.All());
    auto back = ReadMessage(again);
    if (!back || !(*back == *m)) __builtin_trap();
  }
  return 0;
}

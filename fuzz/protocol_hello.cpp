// The hello reader is the first code to see a peer's bytes. What it reads
// from a current hello writes back and reads to the same texts; so do the
// texts of the older XDR hello, which is only ever read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/hello.h"
#include "protocol/testing.h"

using namespace tw::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::BytesReader r(std::vector<uint8_t>(data, data + size));
  auto [res, err] = readHello(r);
  if (!err) {
    testing::CapturingWriter w;
    if (writeHello(w, Hello{res.DeviceName, res.ClientName, res.ClientVersion})) __builtin_trap();
    testing::BytesReader again(w.All());
    if (readHello(again) != std::pair{res, tw::base::Error()}) __builtin_trap();
  } else if (err == ErrTooOldVersion13) {
    auto body =
        Version13HelloMessage{res.DeviceName, res.ClientName, res.ClientVersion}.MarshalXDR();
    if (!body) __builtin_trap();
    std::vector<uint8_t> frame;
    for (uint32_t v : {Version13HelloMagic, static_cast<uint32_t>(body->size())}) {
      for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(v >> shift));
    }
    frame.insert(frame.end(), body->begin(), body->end());
    testing::BytesReader again(std::move(frame));
    if (readHello(again) != std::pair{res, ErrTooOldVersion13}) __builtin_trap();
  }
  return 0;
}

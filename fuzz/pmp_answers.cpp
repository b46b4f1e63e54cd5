// NAT-PMP answers come from whoever can send a datagram from the gateway's
// address and port. The first input byte picks the request (external
// address, UDP or TCP mapping), the rest is the datagram: it is an answer
// of the request's length that begins with the datagram's bytes, no answer,
// or a result code's error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pmp/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t opcode = data[0] % 3;
  const size_t answerSize = opcode == 0 ? 12 : 16;
  std::span<const uint8_t> datagram(data + 1, size - 1);
  auto answer = tw::pmp::readAnswer(datagram, opcode, answerSize);
  if (!answer || !*answer) return 0;
  if (datagram.size() < answerSize ||
      !std::equal(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(answerSize),
                  (*answer)->begin())) {
    __builtin_trap();
  }
  return 0;
}

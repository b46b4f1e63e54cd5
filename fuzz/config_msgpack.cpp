// The configuration file in its MessagePack form: any input must decode,
// prepare and migrate, or fail cleanly; a document that reads must write
// and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = readDocument(data, size, tw::config::decodeMsgPack);
  if (!cfg) return 0;
  // The stored form holds everything it reads back: a second round gives
  // the same bytes.
  auto bytes = tw::config::EncodeMsgPack(*cfg);
  if (!bytes) std::abort();
  auto again = tw::config::DecodeMsgPack(*bytes, kMe);
  if (!again) std::abort();
  auto bytesAgain = tw::config::EncodeMsgPack(*again);
  if (!bytesAgain || *bytesAgain != *bytes) std::abort();
  return 0;
}

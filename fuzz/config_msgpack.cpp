// The configuration file in its MessagePack form: any input must decode,
// prepare and migrate, or fail cleanly; a document that reads must write
// bytes that read back, and from the second round on the bytes stay the
// same. (The first round may reorder: preparation appends the own device to
// a folder's devices, and only the next read sorts it in.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config_common.h"

namespace {

std::string roundTrip(const std::string& bytes) {
  auto cfg = tw::config::DecodeMsgPack(bytes, kMe);
  if (!cfg) std::abort();
  auto again = tw::config::EncodeMsgPack(*cfg);
  if (!again) std::abort();
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = readDocument(data, size, tw::config::decodeMsgPack);
  if (!cfg) return 0;
  auto bytes = tw::config::EncodeMsgPack(*cfg);
  if (!bytes) std::abort();
  const std::string second = roundTrip(*bytes);
  if (roundTrip(second) != second) std::abort();
  return 0;
}

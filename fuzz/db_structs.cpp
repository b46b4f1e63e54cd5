// The stored-record decoders read whatever the index database holds, damaged
// values included. Every decoded record must re-encode to exactly ProtoSize
// bytes that decode to the same record, and its text form must not fail.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "db/structs.h"
#include "roundtrip.h"

namespace {
using namespace tw::db;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  roundTrip<FileVersion>(in);
  roundTrip<VersionList>(in);
  roundTrip<FileInfoTruncated>(in);
  roundTrip<Counts>(in);
  roundTrip<CountsSet>(in);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)unmarshalVersionList(text);
  if (auto f = unmarshalTrunc(text, true)) (void)f->String();
  return 0;
}

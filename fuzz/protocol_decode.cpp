// The record decoders and the device ID parser take bytes and text from
// peers, the database and users. Every decoded record must re-encode to
// exactly ProtoSize bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "protocol/wireformat.h"
#include "roundtrip.h"

namespace {
using namespace tw::protocol;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  roundTrip<Hello>(in);
  roundTrip<Header>(in);
  roundTrip<ClusterConfig>(in);
  roundTrip<Folder>(in);
  roundTrip<Device>(in);
  roundTrip<Index>(in);
  roundTrip<IndexUpdate>(in);
  roundTrip<FileInfo>(in);
  roundTrip<FileInfoSignagure>(in);
  roundTrip<BlockInfo>(in);
  roundTrip<Vector>(in);
  roundTrip<Counter>(in);
  roundTrip<Request>(in);
  roundTrip<Response>(in);
  roundTrip<DownloadProgress>(in);
  roundTrip<FileDownloadProgressUpdate>(in);
  roundTrip<Ping>(in);
  roundTrip<Close>(in);
  if (auto n = skipBep(in); n && *n > size) __builtin_trap();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = DeviceIDFromString(text)) {
    auto again = DeviceIDFromString(id->String());
    if (!again || *again != *id) __builtin_trap();
  }
  return 0;
}

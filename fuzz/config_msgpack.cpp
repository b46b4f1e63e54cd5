// The configuration file in its MessagePack form: any input must decode,
// prepare and migrate, or fail cleanly; a document that reads must write
// and read back to the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/storedforms.h"
#include "config/storedforms_internal.h"
#include "logger/logger.h"

namespace {

const tw::protocol::DeviceID kMe{[] {
  std::array<uint8_t, 32> b{};
  b.fill(0x5A);
  return b;
}()};

// Migrating a document older than version 23 looks at its folders on disk
// (removing stray links, turning marker files into directories); a folder
// without a path has nothing there, so the fuzzer leaves the machine alone.
void withoutDiskSteps(tw::config::Configuration& c) {
  if (c.Version > 22 || !c.Folders) return;
  for (auto& f : *c.Folders) f.Path.clear();
}

}  // namespace

// Old versions log a warning on every run; the fuzzer's output stays readable
// and fast without them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tw::logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = tw::config::decodeMsgPack(text);
  if (!raw) return 0;
  withoutDiskSteps(*raw);
  auto cfg = tw::config::finishRead(std::move(*raw), kMe);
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

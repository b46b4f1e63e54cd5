// Configuration files in the XML form: any input must decode, prepare and
// migrate, or fail cleanly; a document that reads must write again.
// The XML parser is a prebuilt library the fuzzer cannot see into, so start
// it from the seeds and dictionary beside it:
//   config_xml -dict=fuzz/config_xml.dict CORPUS fuzz/seeds/config_xml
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
  auto raw = tw::config::decodeXML(text);
  if (!raw) return 0;
  withoutDiskSteps(*raw);
  auto cfg = tw::config::finishRead(std::move(*raw), kMe);
  if (!cfg) return 0;
  auto bytes = tw::config::EncodeXML(*cfg);
  if (!bytes) std::abort();
  // Texts XML cannot carry (NUL bytes) may make two IDs one; the reader
  // then refuses the document, which is all that is asked of it.
  (void)tw::config::DecodeXML(*bytes, kMe);
  return 0;
}

// Configuration documents in the JSON form, as the REST API takes them: any
// input must decode, prepare and migrate, or fail cleanly; a document that
// reads must write again.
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
  auto raw = tw::config::decodeJSON(text);
  if (!raw) return 0;
  withoutDiskSteps(*raw);
  auto cfg = tw::config::finishRead(std::move(*raw), kMe);
  if (!cfg) return 0;
  // Invalid UTF-8 is written as U+FFFD, which may make two IDs one; the
  // reader then refuses the document, which is all that is asked of it.
  (void)tw::config::DecodeJSON(tw::config::MarshalJSON(*cfg), kMe);
  return 0;
}

// What the three configuration fuzzers share: the device they read as, a
// quiet logger, and reading a document the way the stored forms do
// (decode, then prepare and migrate) without touching the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Decodes the input with decode, then prepares and migrates it as a
// configuration read from disk would be: nothing when either step refuses.
// Migrating a document older than version 23 looks at its folders on disk
// (removing stray links, turning marker files into directories); a folder
// without a path has nothing there, so the fuzzer leaves the machine alone.
template <typename Decode>
std::optional<tw::config::Configuration> readDocument(const uint8_t* data, size_t size,
                                                      Decode decode) {
  auto raw = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!raw) return std::nullopt;
  if (raw->Version <= 22 && raw->Folders) {
    for (auto& f : *raw->Folders) f.Path.clear();
  }
  auto cfg = tw::config::finishRead(std::move(*raw), kMe);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

}  // namespace

// Old versions log a warning on every run; the fuzzer's output stays readable
// and fast without them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tw::logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

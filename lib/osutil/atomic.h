// AtomicWriter: writes a file that must never be seen half-written (the
// configuration, an ignore file, the CSRF tokens). Bytes go to a temporary
// file beside the target, which replaces the target only in a successful
// Close (sync, close, rename, directory sync). Dropping a writer without
// Close leaves the target untouched. One writer is used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "fs/filesystem.h"

namespace tw::osutil {

// The name prefix of the temporary files: ".tarnwick.tmp." and nine digits.
inline constexpr std::string_view TempPrefix = ".tarnwick.tmp.";
// Write or Close after a successful Close: "write to closed writer".
extern const base::Error ErrClosed;

class AtomicWriter final : public base::Writer {
 public:
  AtomicWriter(std::shared_ptr<fs::Filesystem> fs, std::string path,
               std::unique_ptr<fs::File> next);
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  // Writes all of buf to the temporary file. The first failure sticks: it
  // closes the temporary file and every later Write and Close returns it.
  base::Error Write(std::span<const uint8_t> buf) override;
  // Replaces the target with what was written. Returns the sticky error
  // when there is one (ErrClosed after a successful Close).
  base::Error Close();

 private:
  // Set at construction.
  const std::string path_;
  const std::shared_ptr<fs::Filesystem> fs_;
  // The open temporary file; null once closed.
  std::unique_ptr<fs::File> next_;
  std::string nextName_;
  base::Error err_;  // sticky
};

// A writer for path (any path on disk) through a basic filesystem rooted at
// its directory.
base::Result<std::unique_ptr<AtomicWriter>> CreateAtomic(std::string_view path);
// A writer for the folder-relative path inside fs.
base::Result<std::unique_ptr<AtomicWriter>> CreateAtomicFilesystem(
    std::shared_ptr<fs::Filesystem> fs, std::string_view path);

}  // namespace tw::osutil

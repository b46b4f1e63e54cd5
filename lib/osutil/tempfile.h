// Exclusive creation of uniquely named temporary files inside a
// Filesystem. Names take a nine-digit suffix from one process-wide
// generator guarded by its own lock; any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/filesystem.h"

namespace tw::osutil {

// Creates dir/prefix<nine digits> for reading and writing, exclusively,
// mode 0600. Tries new names while the chosen one exists (at most 10000
// times, reseeding the generator from the 11th collision on); any other
// outcome ends the search and is returned unchanged.
base::Result<std::unique_ptr<fs::File>> TempFile(fs::Filesystem& fs, std::string_view dir,
                                                 std::string_view prefix);

// The generator's step: advances *state (a linear congruential generator)
// and returns its last nine decimal digits. Exposed for tests.
std::string nextSuffix(uint32_t* state);
// A fresh seed: the low 32 bits of the time in ns since 1970 plus the pid.
uint32_t newSeed();

}  // namespace tw::osutil

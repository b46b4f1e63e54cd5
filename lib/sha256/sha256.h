// SHA-256 for the whole process: device IDs, block hashes, block
// verification and release signatures all go through New and Sum256, so one
// implementation, chosen once at start by SelectAlgo, serves everyone. Safe
// from any thread; a Hasher is owned by its user and used by one thread at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tw::sha256 {

inline constexpr size_t kSize = 32;
using Digest = std::array<uint8_t, kSize>;

// An incremental hasher: Write any number of times, then Sum.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Write(std::span<const uint8_t> data) = 0;
  void Write(std::string_view s) {
    Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // The digest of everything written since construction or Reset.
  virtual Digest Sum() = 0;
  // The same digest, for a caller that is done with what was written: the
  // hasher is written again only after a Reset. Cheaper than Sum, which
  // keeps the state it sums.
  virtual Digest Final() { return Sum(); }
  virtual void Reset() = 0;
};

std::unique_ptr<Hasher> New();
Digest Sum256(std::span<const uint8_t> data);
inline Digest Sum256(std::string_view s) {
  return Sum256(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Chooses the implementation behind New and Sum256 from TWHASHING: empty
// runs a short benchmark (about 0.9 s) and takes the faster one, "direct"
// takes the alternative, anything else (such as "standard") keeps the
// standard one. Then checks the choice against a known digest; a broken
// implementation ends the process with "sha256 is broken". Call once at
// start, before anything hashes concurrently.
void SelectAlgo();

// Logs the measured rates at info level, when SelectAlgo measured them.
void Report();

}  // namespace tw::sha256

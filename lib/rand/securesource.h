// SecureSource: 63-bit random values from a secure byte stream, read through
// a 4096-byte buffer so that many small draws cost few system calls. The
// process-wide one (random.h) reads the kernel's generator; tests build one
// over a reader of their own. Borrows its reader, which must outlive it.
// Safe from any thread; a mutex serialises the buffered reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "sync/sync.h"

namespace tw::rand {

class SecureSource {
 public:
  explicit SecureSource(base::Reader& rd) : rd_(rd) {}
  SecureSource(const SecureSource&) = delete;
  SecureSource& operator=(const SecureSource&) = delete;

  // The next 8 bytes, big-endian, with the top bit cleared: [0, 2^63).
  // A failed read of the stream ends the process ("randomness failure: ...").
  int64_t Int63();
  // A secure source cannot be seeded; calling this is a bug.
  [[noreturn]] void Seed(int64_t seed);

  static constexpr size_t kBufferSize = 4096;

 private:
  base::Reader& rd_;
  sync::Mutex mut_;
  // Guarded by mut_: buf_[pos_, end_) are the bytes not handed out yet.
  std::array<uint8_t, kBufferSize> buf_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Ends the process with "randomness failure: <cause>"; no caller may go on
// with a weak value.
[[noreturn]] void RandomnessFailure(const base::Error& cause);

}  // namespace tw::rand

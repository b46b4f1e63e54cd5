/*
 * Refills the 4096-byte buffer from the reader when it runs dry and hands it out eight bytes a
 * draw; a read that fails or reports an impossible length aborts the process instead of yielding a
 * number.
 */
#include "rand/securesource.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace tw::rand {

void RandomnessFailure(const base::Error& cause) {
  fmt::print(stderr, "randomness failure: {}\n", cause);
  std::fflush(stderr);
  std::abort();
}

int64_t SecureSource::Int63() {
  uint8_t b[8];
  {
    sync::LockGuard g(mut_);
    size_t have = 0;
    while (have < sizeof b) {
      if (pos_ == end_) {
        base::Result<size_t> n = rd_.Read(buf_);
        if (!n) RandomnessFailure(n.error());
        if (*n == 0 || *n > buf_.size()) RandomnessFailure(base::NewError("short read"));
        pos_ = 0;
        end_ = *n;
      }
      // A draw may straddle two reads: with 3 bytes left it takes those, refills, then takes the
      // other 5.
      size_t take = std::min(sizeof b - have, end_ - pos_);
      std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(pos_), take, b + have);
      pos_ += take;
      have += take;
    }
  }
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<int64_t>(v & ~(uint64_t{1} << 63));
}

void SecureSource::Seed(int64_t) { base::Bug("SecureSource is not seedable"); }

}  // namespace tw::rand

/*
 * Draws secure random values from the kernel. Int63(), Intn() and String() share one process-wide
 * SecureSource fed by Reader(), whereas Int64() reads Reader() directly. The overloads that take a
 * source hold the logic, so tests can script the stream.
 */
#include "rand/random.h"

#include <sys/random.h>

#include <cerrno>

#include "rand/pseudo.h"

namespace tw::rand {

namespace {

class KernelReader final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (true) {
      ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // A signal may interrupt the call before it delivers bytes; that is no failure, so it is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      // errno has a meaning only for a negative result, so 0 gets an error of its own.
      return base::Fail(n < 0 ? base::SysError("getrandom", errno) : base::ErrUnexpectedEOF);
    }
  }
};

// Never destroyed: any thread may still draw while the process exits.
SecureSource& defaultSource() {
  static SecureSource* s = new SecureSource(Reader());
  return *s;
}

}  // namespace

base::Reader& Reader() {
  static KernelReader* r = new KernelReader();
  return *r;
}

int64_t Int63() { return defaultSource().Int63(); }

int64_t Int64() {
  uint8_t b[8];
  if (base::Error err = base::ReadFull(Reader(), b)) RandomnessFailure(err);
  uint64_t v = 0;
  // The first byte ends up most significant.
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<int64_t>(v);
}

int64_t Intn(int64_t n) { return Intn(defaultSource(), n); }

std::string String(size_t length) { return String(defaultSource(), length); }

int64_t Intn(SecureSource& src, int64_t n) {
  if (n <= 0) base::Bug("invalid argument to Intn");
  // BoundedInt63 may call the source several times, as it redraws values that would cause bias.
  return BoundedInt63(n, [&src] { return src.Int63(); });
}

std::string String(SecureSource& src, size_t length) {
  std::string s(length, '\0');
  // Each character takes its own unbiased draw; a plain remainder by 55 would favour the first
  // characters.
  for (auto& c : s) c = kAlphabet[static_cast<size_t>(Intn(src, kAlphabet.size()))];
  return s;
}

}  // namespace tw::rand

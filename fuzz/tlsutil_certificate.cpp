// The certificate and key files are read at every start; a damaged or
// replaced file must be refused with an error, never crash or hang the
// start. The input is the certificate file, a NUL byte and the key file.
// A pair that loads has a leaf certificate whose key it holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tlsutil/certificate.h"

namespace {

// An in-memory file holding text, named by its /proc path; reused for
// every input.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Hold(std::string_view text) {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile cert("cert"), key("key");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  std::string_view certText = in.substr(0, nul);
  std::string_view keyText = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  auto pair = tw::tlsutil::LoadX509KeyPair(cert.Hold(certText), key.Hold(keyText));
  if (pair && (pair->Empty() || pair->Leaf().empty())) __builtin_trap();
  return 0;
}

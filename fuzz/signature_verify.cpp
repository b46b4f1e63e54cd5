// A release's signature comes inside the downloaded archive, from the
// release server or whoever stands in for it. The input is the signature
// file, a NUL byte and the signed data; any of it must verify against the
// key, or be refused with an error. A signature that verifies does not
// verify the data with one more byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "release_key.h"
#include "signature/signature.h"

namespace {

class ViewReader final : public tw::base::Reader {
 public:
  explicit ViewReader(std::string_view s) : s_(s) {}
  tw::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (s_.empty()) return tw::base::Fail(tw::base::ErrEOF);
    const size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view sig = in.substr(0, nul);
  const std::string text(nul == std::string_view::npos ? "" : in.substr(nul + 1));
  ViewReader signedData(text);
  if (tw::signature::Verify(kPublicKey, sig, signedData)) return 0;
  const std::string longerText = text + "x";
  ViewReader longer(longerText);
  if (!tw::signature::Verify(kPublicKey, sig, longer)) __builtin_trap();
  return 0;
}

/*
 * Converts the compression setting to and from text, and packs messages as a 4-byte big-endian
 * length followed by an LZ4 block. Both directions work in buffers from the shared pool: on
 * success the caller receives the buffer, and on an LZ4 failure it goes back to the pool first.
 * Decompression tests the claimed length before it takes a buffer of that size.
 */
#include "protocol/compression.h"

#include <fmt/core.h>
#include <lz4.h>

#include <cstring>

namespace tw::protocol {

namespace {

constexpr size_t kPrefix = 4;
// One byte of LZ4 block yields at most 255 more bytes of output (a run of
// 255-valued length bytes), so a block cannot hold more than this.
constexpr uint64_t kMaxRatio = 256;

const base::Error errShortBody = base::NewError("lz4: body shorter than its length prefix");
const base::Error errCorrupt = base::NewError("lz4: malformed block");
const base::Error errCompress = base::NewError("lz4: compression failed");

}  // namespace

std::string MarshalText(Compression c) {
  switch (c) {
    case CompressMetadata:
      return "metadata";
    case CompressNever:
      return "never";
    case CompressAlways:
      return "always";
  }
  // Reached by values outside the three cases, such as a number cast to the enum.
  return "";
}

base::Error UnmarshalText(std::string_view text, Compression* c) {
  if (text == "never" || text == "false") {
    *c = CompressNever;
  } else if (text == "always") {
    *c = CompressAlways;
  } else {
    *c = CompressMetadata;
  }
  return {};
}

base::Result<Buffer> lz4Compress(std::span<const uint8_t> src) {
  // Also keeps the cast to int below in range.
  if (src.size() > LZ4_MAX_INPUT_SIZE) return base::Fail(errCompress);
  const int srcLen = static_cast<int>(src.size());
  // Incompressible input grows slightly, so the buffer is sized for LZ4's worst case rather than
  // for src.size().
  const int bound = LZ4_compressBound(srcLen);
  Buffer out = buffers().get(kPrefix + static_cast<size_t>(bound));
  uint8_t* p = out.data();
  // A source of 300 bytes is written as 0, 0, 1, 44.
  p[0] = static_cast<uint8_t>(src.size() >> 24);
  p[1] = static_cast<uint8_t>(src.size() >> 16);
  p[2] = static_cast<uint8_t>(src.size() >> 8);
  p[3] = static_cast<uint8_t>(src.size());
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()),
                                     reinterpret_cast<char*>(p + kPrefix), srcLen, bound);
  if (n <= 0) {
    buffers().put(std::move(out));
    return base::Fail(errCompress);
  }
  // Only the length shrinks to the bytes used; the capacity stays, so the buffer remains reusable
  // at its full size.
  out.resize(kPrefix + static_cast<size_t>(n));
  return out;
}

base::Result<Buffer> lz4Decompress(std::span<const uint8_t> body) {
  if (body.size() < kPrefix) return base::Fail(errShortBody);
  const uint32_t n = uint32_t{body[0]} << 24 | uint32_t{body[1]} << 16 | uint32_t{body[2]} << 8 |
                     uint32_t{body[3]};
  const auto block = body.subspan(kPrefix);
  if (n > kMaxMessageLen) {
    return base::Fail(base::NewError(
        fmt::format("lz4: uncompressed length {} exceeds the limit of {}", n, kMaxMessageLen)));
  }
  if (n == 0) return buffers().get(0);
  // Allocation follows the bytes that actually arrived, not the claim.
  if (n > kMaxRatio * block.size()) {
    // A block of 10 bytes may claim at most 2560; a claim of 2561 ends here before any buffer is
    // taken.
    return base::Fail(base::NewError(fmt::format(
        "lz4: uncompressed length {} is more than a block of {} bytes can hold", n, block.size())));
  }
  Buffer out = buffers().get(n);
  // The last argument caps the output at n bytes, so a block that would decode to more gives a
  // negative result.
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(n));
  if (got < 0) {
    buffers().put(std::move(out));
    return base::Fail(errCorrupt);
  }
  // A short result must fail: pooled buffers are not cleared, so the bytes after got could be left
  // over from an earlier use.
  if (static_cast<uint32_t>(got) != n) {
    buffers().put(std::move(out));
    return base::Fail(
        base::NewError(fmt::format("lz4: block decodes to {} bytes where {} were named", got, n)));
  }
  return out;
}

}  // namespace tw::protocol

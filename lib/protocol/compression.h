// The per-device Compression setting's text forms, as the configuration
// stores and shows them, and the LZ4 form of a compressed frame body.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/bep.h"
#include "protocol/bufferpool.h"

namespace tw::protocol {

// "metadata", "never", "always"; the empty text for any other value.
std::string MarshalText(Compression c);
// "metadata" or "true" give METADATA, "never" or "false" NEVER, "always"
// ALWAYS; any other text (other letter cases, the empty text) METADATA.
// Never fails.
base::Error UnmarshalText(std::string_view text, Compression* c);

// The largest message a frame may carry, compressed or not, and the largest
// uncompressed length a compressed body may name. Admits a Response with a
// 16 MiB block and anything else a peer may legitimately send.
inline constexpr size_t kMaxMessageLen = 500 << 20;

// Compressed body grammar:
//   body = uncompressedLength(4 bytes, big-endian) lz4Block
// The returned buffer comes from buffers(); give it back when done.
base::Result<Buffer> lz4Compress(std::span<const uint8_t> src);
// The uncompressed message, in a buffer from buffers(). Refuses a body
// shorter than its prefix, a named length above kMaxMessageLen or above
// what the block could possibly hold, and a block that is malformed or
// decodes to any other length than the one named.
base::Result<Buffer> lz4Decompress(std::span<const uint8_t> body);

}  // namespace tw::protocol

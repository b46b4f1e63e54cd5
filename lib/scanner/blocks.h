// Block hashing: cuts a stream or a file into blocks and hashes each with
// SHA-256 and the weak hash (the Adler-32 of RFC 1950 over the whole block)
// in one read pass, and checks a block's data against its hashes. Used by the
// walker's hashers, by the folder runners for files they assembled, by the
// block-request handler and by the start-up CPU benchmark. Keeps no shared
// state: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "fs/filesystem.h"
#include "protocol/bep.h"
#include "sha256/sha256.h"

namespace tw::scanner {

// The SHA-256 of empty input: the hash of the one block of an empty file.
extern const sha256::Digest SHA256OfNothing;

// "file changed during hashing": the size or modification time of the open
// file moved while HashFile read it.
extern const base::Error ErrFileChanged;
// "invalid block size": a block size of 0 or less.
extern const base::Error ErrInvalidBlockSize;

// Where hashing reports progress: Update is called once per finished block
// with its byte count, possibly from several hashers at once, so an
// implementation must be safe for concurrent calls.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Update(int64_t bytes) = 0;
};

// Reads r to its end, or to sizeHint bytes when sizeHint >= 0 (further bytes
// are never read), and returns its blocks in file order: every block but the
// last blockSize bytes long, offsets without gaps from 0. Empty input gives
// one block {0, 0, SHA256OfNothing, 0}. Weak hashes are 0 unless asked for.
// counter may be null. On a read error or cancellation (tested before each
// block) returns that error and no blocks; a blockSize below 1 fails with
// ErrInvalidBlockSize.
base::Result<std::vector<protocol::BlockInfo>> Blocks(const base::Context& ctx, base::Reader& r,
                                                      int32_t blockSize, int64_t sizeHint,
                                                      Counter* counter, bool useWeakHashes);
// The same for bytes in memory, hashed where they are, with their size as
// the size hint.
base::Result<std::vector<protocol::BlockInfo>> Blocks(const base::Context& ctx,
                                                      std::span<const uint8_t> data,
                                                      int32_t blockSize, Counter* counter,
                                                      bool useWeakHashes);

// Hashes the folder-relative file at path with Blocks, bounded by the size
// its open file reported, and fails with ErrFileChanged when the open file's
// size or modification time differs after the read from before it. Open,
// stat and read errors are returned as they are.
base::Result<std::vector<protocol::BlockInfo>> HashFile(const base::Context& ctx,
                                                        fs::Filesystem& fs, std::string_view path,
                                                        int32_t blockSize, Counter* counter,
                                                        bool useWeakHashes);

// Whether data is a block with these hashes. A strong hash, when given (not
// empty), decides alone: a matching weak hash never rescues data whose
// SHA-256 differs, since Adler-32 collides easily. Without a strong hash a
// weak hash other than 0 decides; with neither the data counts as valid.
bool Validate(std::span<const uint8_t> data, std::span<const uint8_t> hash, uint32_t weakHash);

}  // namespace tw::scanner

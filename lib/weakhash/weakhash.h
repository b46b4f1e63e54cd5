// The weak-hash finder: where in a file's current content the blocks of its
// new version may already sit, at their own offset or shifted. One pass
// over the file rolls the weak hash (the Adler-32 of RFC 1950 over a whole
// block, as the scanner stores it) across every block-sized window and keeps,
// for each wanted weak hash, the first offsets where it occurs. The copier
// makes a Finder per file and asks it for the candidates of one block at a
// time. A Finder borrows its open file, which its owner closes after it; it
// belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "fs/filesystem.h"

namespace tw::weakhash {

// Offsets kept per weak hash, so memory follows the wanted hashes, not the
// file's size or content.
inline constexpr size_t kMaxOffsets = 10;
// The largest window: the largest block size. The rolling window is held in
// memory whole, so a larger size (from a peer's record) finds nothing.
inline constexpr int32_t kMaxSize = 16 << 20;

// Weak hash -> the first offsets where it occurs, in file order.
using OffsetTable = std::unordered_map<uint32_t, std::vector<int64_t>>;

// Reads r from its current position (a freshly opened file: its start) to
// its end and records, for each of the wanted hashes, the first kMaxOffsets
// offsets at which a window of size bytes has that weak hash. No table and
// no error when the list is empty (nothing is read), when size is outside 1
// to kMaxSize, or when the file holds fewer than size bytes. A read error
// fails the scan (with the table so far when the first window was read).
struct FindResult {
  std::optional<OffsetTable> table;
  base::Error err;
};
FindResult Find(fs::File& r, std::span<const uint32_t> hashes, int32_t size);

class Finder {
 public:
  // Scans r with Find; a read error is returned and no finder. r must
  // outlive the finder.
  static base::Result<std::unique_ptr<Finder>> New(fs::File& r, int32_t size,
                                                   std::span<const uint32_t> hashes);
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // Called with a candidate offset, buf holding the bytes from there; true
  // to go on with the next candidate, false when the bytes were used.
  using IterateFn = std::function<bool(int64_t offset)>;
  // For each remembered offset of hash, in file order, seeks there, fills
  // buf and calls fn; true once fn answered false. False without reading
  // anything when there is no table, hash is 0, or buf is not exactly one
  // window long. A seek or read error (a file that shrank) ends it with the
  // error.
  base::Result<bool> Iterate(uint32_t hash, std::span<uint8_t> buf, const IterateFn& fn);

 private:
  Finder(fs::File& r, int32_t size, std::optional<OffsetTable> table)
      : reader_(r), size_(size), offsets_(std::move(table)) {}

  fs::File& reader_;
  const int32_t size_;
  const std::optional<OffsetTable> offsets_;
};

}  // namespace tw::weakhash

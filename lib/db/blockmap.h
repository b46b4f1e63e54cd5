// The block map: per folder, which of the local device's files hold a block
// with a given hash, and at which position in the file's block list. The
// folder's FileSet keeps it in step with the local records (under its update
// lock); the BlockFinder reads it across folders so that a puller can copy
// a block from a local file instead of fetching it. Both borrow the
// Instance, which must outlive them, and hold no lock of their own: the
// finder may run beside the writers and may see their changes half done,
// so its callers verify what they read.
//
// Entry: KeyKindBlock, folder number (4, big-endian), block hash (32), file
// name -> the block's position in the file's block list (4, big-endian).
// A file holding one hash at several positions keeps the last one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/bep.h"

namespace tw::db {

class Instance;

// A block-map batch is written once it holds more than this many operations.
inline constexpr size_t blockMapBatchLimit = 1000;

class BlockMap {
 public:
  // `folder` is the folder's number in the folder numbering.
  BlockMap(Instance& db, uint32_t folder) : db_(db), folder_(folder) {}
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;

  // Each writes its records' entries in batches; a failed batch write is
  // returned at once and what was written before it stays.

  // Writes the entries of every record that is not a directory, deleted or
  // invalid.
  base::Error Add(std::span<const protocol::FileInfo> fs);
  // Like Add, and deletes the entries of deleted or invalid records.
  base::Error Update(std::span<const protocol::FileInfo> fs);
  // Deletes the entries of the records' blocks, whatever the records are.
  base::Error Discard(std::span<const protocol::FileInfo> fs);
  // Deletes every entry of the folder.
  base::Error Drop();

 private:
  enum class op { put, del };
  template <typename Pick>
  base::Error write(std::span<const protocol::FileInfo> fs, Pick pick);

  Instance& db_;
  const uint32_t folder_;
};

// Called with the folder ID, the file name and the block's position; true
// when the block was found there, which ends the search.
using BlockFinderFn =
    std::function<bool(std::string_view folder, std::string_view file, int32_t index)>;

class BlockFinder {
 public:
  explicit BlockFinder(Instance& db) : db_(db) {}
  BlockFinder(const BlockFinder&) = delete;
  BlockFinder& operator=(const BlockFinder&) = delete;

  // Offers the entries of the hash in each folder in turn (a folder not yet
  // numbered is numbered and offers nothing), files in name order, until fn
  // answers true; then true. False when no entry was taken.
  bool Iterate(std::span<const std::string> folders, std::span<const uint8_t> hash,
               const BlockFinderFn& fn);
  // "BlockFinder@0x..."
  std::string String() const;

 private:
  Instance& db_;
};

}  // namespace tw::db

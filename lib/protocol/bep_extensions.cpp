// The rules of file and block records: conflict winner, equivalence,
// invalidation, block sizes, empty blocks, index IDs and text forms.
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/quote.h"
#include "protocol/bep.h"
#include "rand/random.h"
#include "sha256/sha256.h"

namespace tw::protocol {

namespace {

// 64 bits wide, because 2000 times 16 MiB is 33554432000 and overflows 32.
constexpr int64_t kBlocksPerFile = 2000;

// A modification time as one exact number, so comparisons need no calendar
// arithmetic and cannot overflow whatever a peer sent.
__int128 modNanos(const FileInfo& f) {
  // The cast comes first so the product is formed in 128 bits. Nanoseconds past a second carry
  // over: 1 s with 1000000000 ns equals 2 s with 0 ns.
  return static_cast<__int128>(f.ModifiedS) * 1000000000 + f.ModifiedNs;
}

// The SHA-256 of each table size's worth of zero bytes, made on first use by
// hashing on from the previous size, so 16 MiB of zeros are hashed in all.
const std::map<int32_t, sha256::Digest>& emptyBlockHashes() {
  static const auto table = [] {
    std::map<int32_t, sha256::Digest> m;
    // Half the largest size is enough: the biggest step, from 8 to 16 MiB, adds 8 MiB.
    const std::vector<uint8_t> zeros(static_cast<size_t>(BlockSizes.back()) / 2);
    auto h = sha256::New();
    int64_t hashed = 0;
    for (int32_t b : BlockSizes) {
      // Adds only what is missing, such as 131072 more bytes to go from 128 to 256 KiB.
      h->Write(std::span(zeros).first(static_cast<size_t>(b - hashed)));
      hashed = b;
      // Writing goes on after Sum, so Sum has to leave the running hash intact.
      m[b] = h->Sum();
    }
    return m;
  }();
  return table;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

// ---- FileInfo ----

bool FileInfo::IsSymlink() const {
  return Type == FileInfoTypeDeprecatedSymlinkFile ||
         Type == FileInfoTypeDeprecatedSymlinkDirectory || Type == FileInfoTypeSymlink;
}

int64_t FileInfo::FileSize() const {
  // Comes first, so a deleted directory has size 0 and not 128.
  if (Deleted) return 0;
  if (IsDirectory() || IsSymlink()) return 128;
  return Size;
}

base::Time ClampedModTime(int64_t modifiedS, int32_t modifiedNs) {
  // Some two billion years either way of the epoch.
  constexpr int64_t kLimit = int64_t{1} << 56;
  return base::Time::Unix(std::clamp(modifiedS, -kLimit, kLimit), modifiedNs);
}

// String prints this clamped time, while WinsConflict and IsEquivalent compare the unclamped
// numbers through modNanos.
base::Time FileInfo::ModTime() const { return ClampedModTime(ModifiedS, ModifiedNs); }

// The first difference decides: valid beats invalid, then present beats deleted, so a live file
// wins even over a deletion with a later time. Only then does the newer time count.
bool FileInfo::WinsConflict(const FileInfo& other) const {
  if (Invalid != other.Invalid) return !Invalid;
  if (Deleted != other.Deleted) return !Deleted;
  const __int128 a = modNanos(*this), b = modNanos(other);
  if (a != b) return a > b;
  // With equal times, only a concurrent greater version wins; equal vectors give false on both
  // sides.
  return Version.Compare(other.Version) == Ordering::ConcurrentGreater;
}

bool FileInfo::IsEquivalent(const FileInfo& other, bool ignorePerms, bool ignoreBlocks) const {
  if (Name != other.Name || Type != other.Type || Deleted != other.Deleted ||
      Invalid != other.Invalid) {
    return false;
  }
  // Skipped when either side has no permissions. Only the low nine bits count, so 01644 and 0644
  // are equal.
  if (!ignorePerms && !NoPermissions && !other.NoPermissions &&
      (Permissions & 0777) != (other.Permissions & 0777)) {
    return false;
  }
  switch (Type) {
    case FileInfoTypeFile:
      return Size == other.Size && modNanos(*this) == modNanos(other) &&
             (ignoreBlocks || BlocksEqual(Blocks, other.Blocks));
    case FileInfoTypeDirectory:
      // Name, flags and permissions were compared above; a directory's size and times play no
      // part.
      return true;
    case FileInfoTypeSymlink:
      return SymlinkTarget == other.SymlinkTarget;
    default:
      // The two deprecated symlink types and unknown types are never equivalent, not even to an
      // identical record.
      return false;
  }
}

// Leaves Version, Size, the times and Signature as they were.
void FileInfo::Invalidate(ShortID by) {
  Invalid = true;
  ModifiedBy = by;
  Blocks.clear();
  Sequence = 0;
}

std::string FileInfo::String() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  switch (Type) {
    case FileInfoTypeFile: {
      std::string blocks = "[";
      for (size_t i = 0; i < Blocks.size(); i++) {
        if (i > 0) blocks.push_back(' ');
        blocks += Blocks[i].String();
      }
      blocks.push_back(']');
      // Prints raw members: a deleted file shows its stored Size as Length though FileSize gives
      // 0, and BlockSize reads 0 where BlockSize() gives 131072.
      return fmt::format(
          "File{{Name:{}, Sequence:{}, Permissions:0{:o}, ModTime:{}, Version:{}, Length:{}, "
          "Deleted:{}, Invalid:{}, NoPermissions:{}, BlockSize:{}, Blocks:{}, Signagure: {}}}",
          base::Quote(Name), Sequence, Permissions, ModTime(), Version, Size, b(Deleted),
          b(Invalid), b(NoPermissions), RawBlockSize, blocks, Signature.String());
    }
    case FileInfoTypeDirectory:
      return fmt::format(
          "Directory{{Name:{}, Sequence:{}, Permissions:0{:o}, ModTime:{}, Version:{}, "
          "Deleted:{}, Invalid:{}, NoPermissions:{}, Signagure: {}}}",
          base::Quote(Name), Sequence, Permissions, ModTime(), Version, b(Deleted), b(Invalid),
          b(NoPermissions), Signature.String());
    default:
      // The symlink kinds, and any type a peer may invent, print by type name.
      return fmt::format(
          "{}{{Name:{}, Type:{}, Sequence:{}, Version:{}, Deleted:{}, Invalid:{}, "
          "NoPermissions:{}, SymlinkTarget:{}, Signagure: {}}}",
          IsSymlink() ? "Symlink" : "FileInfo", base::Quote(Name), protocol::String(Type), Sequence,
          Version, b(Deleted), b(Invalid), b(NoPermissions), base::Quote(SymlinkTarget),
          Signature.String());
  }
}

// ---- BlockInfo and signatures ----

bool BlockInfo::IsEmpty() const {
  const auto& table = emptyBlockHashes();
  auto it = table.find(Size);
  // A file's short last block, say of 5000 bytes, is not in the table and so never counts as
  // empty.
  if (it == table.end()) return false;
  // The length test keeps std::equal from reading past the digest.
  return Hash.size() == it->second.size() &&
         std::equal(Hash.begin(), Hash.end(), it->second.begin());
}

std::string BlockInfo::String() const {
  return fmt::format("Block{{{}/{}/{}/{}}}", Offset, Size, WeakHash, hex(Hash));
}

std::string FileInfoSignagure::String() const {
  return fmt::format("Signature{{{} {}}}", Version, hex(Sign));
}

// Offsets, sizes and weak hashes are not compared.
bool BlocksEqual(const std::vector<BlockInfo>& a, const std::vector<BlockInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Hash != b[i].Hash) return false;
  }
  return true;
}

int32_t BlockSize(int64_t fileSize) {
  for (int32_t b : BlockSizes) {
    // The limit itself moves up: 262143999 bytes get 128 KiB blocks, 262144000 (2000 * 131072) get
    // 256 KiB.
    if (fileSize < kBlocksPerFile * b) return b;
  }
  return BlockSizes.back();
}

// ---- Folder ----

std::string Folder::Description() const {
  if (Label.empty()) return ID;
  return fmt::format("{} ({})", base::Quote(Label), ID);
}

// ---- IndexID ----

std::string IndexID::String() const { return fmt::format("0x{:16X}", value); }

std::array<uint8_t, 8> IndexID::Marshal() const {
  std::array<uint8_t, 8> b;
  // Shifts run 56, 48 and so on down to 0, putting the top byte first.
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return b;
}

base::Error IndexID::Unmarshal(std::span<const uint8_t> data) {
  if (data.size() != 8) return base::NewError("incorrect IndexID length");
  uint64_t v = 0;
  // Undoes Marshal: earlier bytes move up eight bits per step, so six zero bytes followed by 1 and
  // 2 give 258.
  for (uint8_t c : data) v = v << 8 | c;
  value = v;
  return {};
}

IndexID NewIndexID() {
  IndexID id;
  id.value = static_cast<uint64_t>(rand::Int64());
  return id;
}

}  // namespace tw::protocol

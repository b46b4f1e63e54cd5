#include "scanner/blocks.h"

#include <algorithm>
#include <array>
#include <memory>

#include "scanner/adler32.h"
#include "scanner/debug.h"

namespace tw::scanner {

const sha256::Digest SHA256OfNothing = sha256::Sum256(std::string_view());

const base::Error ErrFileChanged = base::NewError("file changed during hashing");
const base::Error ErrInvalidBlockSize = base::NewError("invalid block size");

namespace {

// The size of the buffer a stream is read through.
constexpr size_t kCopyBufferSize = 32768;

// The most block records reserved ahead from a size hint. A sparse file can
// claim any size; past this the list grows only as data is actually read.
constexpr int64_t kMaxReservedBlocks = 65536;

// Cuts what next gives into blocks and hashes them. next(ask) returns at
// most ask further bytes, ErrEOF at the end, or a read error.
template <typename Next>
base::Result<std::vector<protocol::BlockInfo>> cutBlocks(const base::Context& ctx,
                                                         int32_t blockSize, int64_t sizeHint,
                                                         Counter* counter, bool useWeakHashes,
                                                         Next&& next) {
  // Block sizes of received records reach here through HashFile.
  if (blockSize <= 0) return base::Fail(ErrInvalidBlockSize);
  // Making a hasher costs about as much as hashing a small file, so each
  // thread keeps one between calls (a call inside a call makes its own).
  thread_local std::unique_ptr<sha256::Hasher> spare;
  struct keeper {
    std::unique_ptr<sha256::Hasher> h;
    ~keeper() { spare = std::move(h); }
  } kept{spare ? std::move(spare) : sha256::New()};
  sha256::Hasher* const strong = kept.h.get();
  // The spare may have been left finalised, or halfway through a block.
  strong->Reset();
  uint32_t weak = kAdler32Start;

  std::vector<protocol::BlockInfo> blocks;
  if (sizeHint >= 0) {
    // A short last block is one more than the division gives.
    blocks.reserve(static_cast<size_t>(std::min(sizeHint / blockSize + 1, kMaxReservedBlocks)));
  }

  int64_t offset = 0;
  bool atEnd = false;
  while (!atEnd) {
    if (ctx.Done()) return base::Fail(ctx.Err());

    int64_t want = blockSize;
    if (sizeHint >= 0) want = std::min(want, sizeHint - offset);
    int64_t n = 0;
    while (n < want) {
      base::Result<std::span<const uint8_t>> got = next(static_cast<size_t>(want - n));
      if (!got) {
        if (got.error() == base::ErrEOF) {
          atEnd = true;
          break;
        }
        return base::Fail(got.error());
      }
      strong->Write(*got);
      if (useWeakHashes) weak = Adler32Update(weak, *got);
      n += static_cast<int64_t>(got->size());
    }
    if (n == 0) break;
    // At the size hint nothing more is read.
    if (sizeHint >= 0 && offset + n == sizeHint) atEnd = true;

    if (counter != nullptr) counter->Update(n);
    const sha256::Digest d = strong->Final();
    protocol::BlockInfo& b = blocks.emplace_back();
    b.Offset = offset;
    b.Size = static_cast<int32_t>(n);
    b.Hash.assign(d.begin(), d.end());
    b.WeakHash = useWeakHashes ? weak : 0;

    if (!atEnd) strong->Reset();
    weak = kAdler32Start;
    offset += n;
  }

  if (blocks.empty()) {
    protocol::BlockInfo& b = blocks.emplace_back();
    b.Hash.assign(SHA256OfNothing.begin(), SHA256OfNothing.end());
  }
  return blocks;
}

}  // namespace

base::Result<std::vector<protocol::BlockInfo>> Blocks(const base::Context& ctx, base::Reader& r,
                                                      int32_t blockSize, int64_t sizeHint,
                                                      Counter* counter, bool useWeakHashes) {
  // Every read goes through one buffer; both hashes see each chunk while it
  // is still in cache.
  std::array<uint8_t, kCopyBufferSize> buf;
  return cutBlocks(ctx, blockSize, sizeHint, counter, useWeakHashes,
                   [&](size_t ask) -> base::Result<std::span<const uint8_t>> {
                     auto got = r.Read(std::span(buf.data(), std::min(ask, buf.size())));
                     if (!got) return base::Fail(got.error());
                     return std::span<const uint8_t>(buf.data(), *got);
                   });
}

base::Result<std::vector<protocol::BlockInfo>> Blocks(const base::Context& ctx,
                                                      std::span<const uint8_t> data,
                                                      int32_t blockSize, Counter* counter,
                                                      bool useWeakHashes) {
  return cutBlocks(ctx, blockSize, static_cast<int64_t>(data.size()), counter, useWeakHashes,
                   [&](size_t ask) -> base::Result<std::span<const uint8_t>> {
                     if (data.empty()) return base::Fail(base::ErrEOF);
                     auto chunk = data.first(std::min({ask, data.size(), kCopyBufferSize}));
                     data = data.subspan(chunk.size());
                     return chunk;
                   });
}

base::Result<std::vector<protocol::BlockInfo>> HashFile(const base::Context& ctx,
                                                        fs::Filesystem& fs, std::string_view path,
                                                        int32_t blockSize, Counter* counter,
                                                        bool useWeakHashes) {
  auto f = fs.Open(path);
  if (!f) {
    l().Debugf("open: {}", f.error());
    return base::Fail(f.error());
  }
  // Closes the file on every way out; a close error after reading changes nothing.
  struct closer {
    fs::File& f;
    ~closer() { (void)f.Close(); }
  } closeOnExit{**f};

  auto before = (*f)->Stat();
  if (!before) {
    l().Debugf("stat before: {}", before.error());
    return base::Fail(before.error());
  }
  const int64_t size = (*before)->Size();
  const base::Time modTime = (*before)->ModTime();

  auto blocks = Blocks(ctx, **f, blockSize, size, counter, useWeakHashes);
  if (!blocks) {
    l().Debugf("blocks: {}", blocks.error());
    return blocks;
  }

  auto after = (*f)->Stat();
  if (!after) {
    l().Debugf("stat after: {}", after.error());
    return base::Fail(after.error());
  }
  if ((*after)->Size() != size || !(*after)->ModTime().Equal(modTime)) {
    return base::Fail(ErrFileChanged);
  }
  return blocks;
}

bool Validate(std::span<const uint8_t> data, std::span<const uint8_t> hash, uint32_t weakHash) {
  if (!hash.empty()) {
    sha256::Digest d = sha256::Sum256(data);
    return std::equal(d.begin(), d.end(), hash.begin(), hash.end());
  }
  if (weakHash != 0) return Adler32Update(kAdler32Start, data) == weakHash;
  return true;
}

}  // namespace tw::scanner

/*
 * Runs the block hasher over generated data and compares the blocks with hashes computed apart
 * from it, the weak ones by zlib and the strong ones by a one-shot SHA-256. A reader with a chosen
 * step and failure point plays the stream. A counter that calls a lambda records progress, and
 * also serves as a hook to cancel or to change a file between two blocks. Random data come from
 * fixed seeds, so a failure repeats.
 */
#include "scanner/blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fs/testing.h"

namespace tw::scanner {
namespace {

// A view, not a copy: the string must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One generator draw per byte, cut to its low 8 bits.
std::string randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The inner call with a null buffer yields Adler-32's start value, 1, which the outer call carries
// over the bytes. Empty data would thus give 1, not the 0 that Blocks reports for an empty block.
uint32_t zlibAdler(std::string_view s) {
  return static_cast<uint32_t>(
      adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::vector<uint8_t> sha(std::string_view s) {
  auto d = sha256::Sum256(s);
  return {d.begin(), d.end()};
}

// Hands out its data at most `step` bytes per Read; optionally fails once
// `failAt` bytes have been read.
class stringReader : public base::Reader {
 public:
  // A negative failAt means the reader never fails.
  stringReader(std::string data, size_t step, int64_t failAt = -1)
      : data_(std::move(data)), step_(step), failAt_(failAt) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Tested only at the start of a Read: one that begins below failAt and crosses it still
    // delivers its bytes, and the next one fails.
    if (failAt_ >= 0 && pos_ >= static_cast<size_t>(failAt_)) {
      return base::Fail(base::SysError("read", EIO));
    }
    // The end comes as an error on a Read of its own, after the last bytes were delivered without
    // one.
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Bytes handed out so far, which shows whether Blocks read past its hint.
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  int64_t failAt_;
  size_t pos_ = 0;
};

class funcCounter : public Counter {
 public:
  explicit funcCounter(std::function<void(int64_t)> fn) : fn_(std::move(fn)) {}
  void Update(int64_t bytes) override { fn_(bytes); }

 private:
  std::function<void(int64_t)> fn_;
};

struct BlocksCase {
  const char* name;
  size_t dataSize;
  int32_t blockSize;
  int64_t sizeHint;
  size_t readStep;
  bool weak;
  std::vector<int64_t> sizes;  // expected block sizes, offsets follow from them
};

TEST(BlocksTest, CutsAndHashesEachBlock) {
  // The last size is what whole blocks leave over: 300 KiB is 307200 bytes, less 2 × 131072 leaves
  // 45056. With a hint of 200000 the stream ends there, so the second block has 200000 - 131072 =
  // 68928 bytes.
  const std::vector<BlocksCase> cases = {
      {"300KiB at 128KiB", 300 * 1024, 131072, -1, 32768, true, {131072, 131072, 45056}},
      {"exact multiple", 262144, 131072, -1, 32768, true, {131072, 131072}},
      {"odd read sizes", 300 * 1024, 131072, -1, 1000, true, {131072, 131072, 45056}},
      {"without weak hashes", 300 * 1024, 131072, -1, 32768, false, {131072, 131072, 45056}},
      {"hint cuts the stream", 300 * 1024, 131072, 200000, 32768, true, {131072, 68928}},
      {"hint past the end", 1000, 131072, 5000, 32768, true, {1000}},
      {"hint equals size", 300 * 1024, 131072, 300 * 1024, 32768, true, {131072, 131072, 45056}},
      {"small blocks", 10, 3, -1, 2, true, {3, 3, 3, 1}},
      {"larger block size", 600000, 262144, -1, 32768, true, {262144, 262144, 75712}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = randomData(c.dataSize, 7);
    stringReader r(data, c.readStep);
    std::vector<int64_t> counted;
    funcCounter counter([&](int64_t n) { counted.push_back(n); });
    auto blocks = Blocks({}, r, c.blockSize, c.sizeHint, &counter, c.weak);
    ASSERT_TRUE(blocks) << blocks.error().Text();
    ASSERT_EQ(blocks->size(), c.sizes.size());
    // One update per block, in file order, with the short last block counted at its real size.
    EXPECT_EQ(counted, c.sizes);
    int64_t off = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      const auto& b = (*blocks)[i];
      SCOPED_TRACE(i);
      std::string_view piece(data.data() + off, static_cast<size_t>(c.sizes[i]));
      EXPECT_EQ(b.Offset, off);
      EXPECT_EQ(b.Size, c.sizes[i]);
      EXPECT_EQ(b.Hash, protocol::BlockHash(sha(piece)));
      EXPECT_EQ(b.WeakHash, c.weak ? zlibAdler(piece) : 0u);
      off += c.sizes[i];
    }
    if (c.sizeHint >= 0) {
      EXPECT_LE(r.pos(), static_cast<size_t>(c.sizeHint));
    }
    // The same bytes in memory, up to the hint, give the same blocks.
    const size_t inMemory = c.sizeHint >= 0 ? std::min(data.size(), static_cast<size_t>(c.sizeHint))
                                            : data.size();
    std::vector<int64_t> countedInMemory;
    funcCounter memCounter([&](int64_t n) { countedInMemory.push_back(n); });
    auto fromMemory =
        Blocks({}, std::span(reinterpret_cast<const uint8_t*>(data.data()), inMemory),
               c.blockSize, &memCounter, c.weak);
    ASSERT_TRUE(fromMemory) << fromMemory.error().Text();
    EXPECT_EQ(*fromMemory, *blocks);
    EXPECT_EQ(countedInMemory, c.sizes);
  }
}

TEST(BlocksTest, EmptyInputIsOneEmptyBlock) {
  for (int64_t hint : {int64_t{-1}, int64_t{0}}) {
    for (bool weak : {false, true}) {
      SCOPED_TRACE(testing::Message() << "hint " << hint << " weak " << weak);
      // With hint 0 the reader does hold data, so the empty block must come from the hint alone;
      // with hint -1 the reader itself is empty.
      stringReader r(hint == 0 ? "never read" : "", 1);
      auto blocks = Blocks({}, r, 131072, hint, nullptr, weak);
      ASSERT_TRUE(blocks);
      ASSERT_EQ(blocks->size(), 1u);
      const auto& b = (*blocks)[0];
      EXPECT_EQ(b.Offset, 0);
      EXPECT_EQ(b.Size, 0);
      EXPECT_EQ(b.Hash, protocol::BlockHash(sha("")));
      EXPECT_EQ(b.WeakHash, 0u);
      EXPECT_EQ(r.pos(), 0u);
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(SHA256OfNothing.begin(), SHA256OfNothing.end()), sha(""));
}

TEST(BlocksTest, HugeSizeHintOfASparseFileAllocatesNothingAhead) {
  // A sparse file may claim exabytes; only what is read makes blocks.
  stringReader r(randomData(1000, 6), 32768);
  // At this block size the hint would call for 2^60 / 2^17 = 2^43 blocks, so reserving room by the
  // hint alone could not succeed.
  auto blocks = Blocks({}, r, 131072, int64_t{1} << 60, nullptr, true);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].Size, 1000);
  EXPECT_LT(blocks->capacity(), size_t{1} << 20);
}

TEST(BlocksTest, BlockSizeBelowOneIsAnError) {
  for (int32_t size : {0, -1, -131072}) {
    SCOPED_TRACE(size);
    stringReader r("data", 4);
    auto blocks = Blocks({}, r, size, -1, nullptr, true);
    ASSERT_FALSE(blocks);
    EXPECT_EQ(blocks.error(), ErrInvalidBlockSize);
  }
}

TEST(BlocksTest, ReadErrorReturnsErrorAndNoBlocks) {
  // The failure falls in the second block, which spans 131072 to 262144, so a first block is
  // already hashed and must not be returned.
  stringReader r(randomData(300000, 1), 32768, 140000);
  auto blocks = Blocks({}, r, 131072, -1, nullptr, true);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().Errno(), EIO);
}

TEST(BlocksTest, CancelAfterSomeBlocksReturnsContextError) {
  auto [ctx, cancel] = base::WithCancel({});
  stringReader r(randomData(300000, 2), 32768);
  int updates = 0;
  // Cancels from within the first block's update. The context is tested before the second block,
  // so no further update may arrive.
  funcCounter counter([&, c = cancel](int64_t) {
    if (++updates == 1) c();
  });
  auto blocks = Blocks(ctx, r, 131072, -1, &counter, true);
  ASSERT_FALSE(blocks);
  EXPECT_TRUE(base::Is(blocks.error(), base::ErrCanceled));
  EXPECT_EQ(updates, 1);
  cancel();
}

class HashFileTest : public testing::Test {
 protected:
  // Declared before fs_, whose initializer needs the directory's path.
  fs::testutil::TempDir dir_;
  std::shared_ptr<fs::Filesystem> fs_ = fs::NewFilesystem(fs::FilesystemTypeBasic, dir_.path());
};

TEST_F(HashFileTest, HashesTheWholeFile) {
  const std::string data = randomData(300 * 1024, 3);
  dir_.Write("a/file", data);
  auto blocks = HashFile({}, *fs_, "a/file", 131072, nullptr, true);
  ASSERT_TRUE(blocks) << blocks.error().Text();
  // The expected blocks come from the plain stream without a hint, so a wrong bound taken from the
  // file's size would show.
  stringReader r(data, 32768);
  auto want = Blocks({}, r, 131072, -1, nullptr, true);
  EXPECT_EQ(*blocks, *want);
}

TEST_F(HashFileTest, MissingFileFails) {
  auto blocks = HashFile({}, *fs_, "nothing", 131072, nullptr, true);
  ASSERT_FALSE(blocks);
  EXPECT_TRUE(fs::IsNotExist(blocks.error()));
}

TEST_F(HashFileTest, FileChangedDuringHashingFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
      {"new modification time, same content",
       [](const std::string& p) {
         // UTIME_OMIT leaves the access time alone. Size and content stay the same too, so only
         // the comparison of modification times can notice this case.
         struct timespec ts[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, since the case before left the file changed.
    dir_.Write("f", randomData(300000, 4));
    bool changed = false;
    // Changes the file while it is being read, after its first block.
    funcCounter counter([&](int64_t) {
      // Later blocks call this too, but the change is made once.
      if (!changed) c.change(dir_ / "f");
      changed = true;
    });
    auto blocks = HashFile({}, *fs_, "f", 131072, &counter, true);
    ASSERT_FALSE(blocks);
    EXPECT_EQ(blocks.error(), ErrFileChanged);
    EXPECT_EQ(blocks.error().Text(), "file changed during hashing");
  }
}

struct ValidateCase {
  const char* name;
  bool withHash;
  // Looked at only when withHash is true.
  bool hashMatches;
  uint32_t weak;  // kMatch stands for the data's own weak hash
  bool valid;
};
constexpr uint32_t kMatch = 1;

TEST(ValidateTest, StrongHashDecidesWhenGiven) {
  const std::string data = randomData(131072, 5);
  const std::vector<ValidateCase> cases = {
      {"nothing to check", false, false, 0, true},
      {"strong hash matches", true, true, 0, true},
      {"strong hash differs", true, false, 0, false},
      {"both match", true, true, kMatch, true},
      {"weak matches, strong differs", true, false, kMatch, false},
      {"weak differs, strong matches", true, true, 12345, true},
      {"weak matches alone", false, false, kMatch, true},
      {"weak differs alone", false, false, 12345, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case gives no strong hash, which Validate takes as none given.
    std::vector<uint8_t> hash;
    // The wrong hash is a real digest of other data, so it has the right length and only its
    // content differs.
    if (c.withHash) hash = c.hashMatches ? sha(data) : sha("other");
    uint32_t weak = c.weak == kMatch ? zlibAdler(data) : c.weak;
    EXPECT_EQ(Validate(bytes(data), hash, weak), c.valid);
  }
}

}  // namespace
}  // namespace tw::scanner

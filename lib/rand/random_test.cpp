/*
 * Tests the secure draws in two ways. Scripted streams fix the exact bytes a SecureSource
 * receives, which pins down byte order, buffering, redraws and the end of the process on a failed
 * read. The remaining tests use the kernel's generator and check properties that chance could
 * break only with negligible probability.
 */
#include "rand/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tw::rand {
namespace {

// A stream that hands out the given 64-bit values big-endian, at most
// `chunk` bytes per read, then ends.
class ScriptedReader : public base::Reader {
 public:
  // Without a chunk argument the cap is SIZE_MAX, so a read is limited by the buffer and the
  // remaining bytes alone.
  explicit ScriptedReader(std::vector<uint64_t> values, size_t chunk = SIZE_MAX) : chunk_(chunk) {
    for (uint64_t v : values)
      for (int i = 7; i >= 0; i--) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Counted before the end check, so a read that fails counts too.
    reads++;
    if (pos_ == bytes_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  size_t chunk_;
};

// One more than the largest 63-bit value; as a bit pattern, the top bit alone.
constexpr uint64_t kTop = uint64_t{1} << 63;

TEST(SecureSource, Int63IsBigEndianWithTheTopBitCleared) {
  // Pieces of 3 bytes do not divide the 8 of a value, so values straddle reads. The second value
  // has just its top bit set and must therefore come out as 0.
  ScriptedReader rd({~uint64_t{0}, kTop, 0x0102030405060708, 0x7FFFFFFFFFFFFFFF}, 3);
  SecureSource src(rd);
  EXPECT_EQ(src.Int63(), 0x7FFFFFFFFFFFFFFF);
  EXPECT_EQ(src.Int63(), 0);
  EXPECT_EQ(src.Int63(), 0x0102030405060708);  // assembled across short reads
  EXPECT_EQ(src.Int63(), 0x7FFFFFFFFFFFFFFF);
}

TEST(SecureSource, ReadsTheStreamInBufferSizedPieces) {
  std::vector<uint64_t> values(1000);
  for (size_t i = 0; i < values.size(); i++) values[i] = i;
  ScriptedReader rd(values);
  SecureSource src(rd);
  // The number of draws one full buffer serves. The first draw fills the buffer, and the one after
  // the last of these must cause exactly one more read.
  constexpr int kPerBuffer = SecureSource::kBufferSize / 8;
  for (int i = 0; i < kPerBuffer; i++) ASSERT_EQ(src.Int63(), i);
  EXPECT_EQ(rd.reads, 1);
  EXPECT_EQ(src.Int63(), kPerBuffer);
  EXPECT_EQ(rd.reads, 2);
}

TEST(SecureSource, ConcurrentDrawsNeverShareBytes) {
  std::vector<uint64_t> values(4000);
  for (size_t i = 0; i < values.size(); i++) values[i] = i;
  // 100 is not a multiple of 8, so some reads end in the middle of a value while other threads are
  // drawing.
  ScriptedReader rd(values, 100);
  SecureSource src(rd);
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&src, &g] {
      for (int i = 0; i < 1000; i++) g.push_back(src.Int63());
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // Four threads with 1000 draws each use up the stream. 4000 distinct values, none negative and
  // the largest 3999, can only be 0 to 3999, so no value was lost, repeated or torn.
  ASSERT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.rbegin(), 3999);
}

TEST(SecureSourceDeathTest, AFailedReadEndsTheProcess) {
  ScriptedReader rd({1});
  SecureSource src(rd);
  // Uses up the single value, so the next draw meets the end of the stream.
  src.Int63();
  // The statement runs in a child process, so this process and its src carry on to the next check.
  EXPECT_DEATH(src.Int63(), "randomness failure: EOF");
  EXPECT_DEATH(src.Seed(1), "SecureSource is not seedable");
}

// For n = 3 the redrawn values are 3q and 3q + 1, that is kTop - 2 and kTop - 1. The largest
// accepted one is kTop - 3 = 3q - 1, with remainder 2.
TEST(Intn, RedrawsValuesThatWouldFavourSmallResidues) {
  // 2^63 = 3q + 2, so the two largest 63-bit values are redrawn for n = 3.
  struct Case {
    int64_t n;
    std::vector<uint64_t> values;
    int64_t want;
    int64_t next;  // the value the source gives after the draw
  } cases[] = {
      {3, {kTop - 1, kTop - 2, 5, 77}, 2, 77},  // two redraws
      {3, {kTop - 3, 77}, (kTop - 3) % 3, 77},  // the largest accepted value
      {4, {kTop - 1, 77}, 3, 77},               // powers of two just mask
      {1, {kTop - 1, 77}, 0, 77},
      {55, {kTop - 1, 54, 77}, 54, 77},  // 2^63 % 55 = 8
  };
  for (const auto& c : cases) {
    ScriptedReader rd(c.values);
    SecureSource src(rd);
    EXPECT_EQ(Intn(src, c.n), c.want) << c.n;
    // The following value shows how many draws were consumed: one redraw too many or too few would
    // leave another value, or none, in place of 77.
    EXPECT_EQ(src.Int63(), c.next) << c.n;
  }
}

TEST(IntnDeathTest, NonPositiveBoundIsABug) {
  EXPECT_DEATH(Intn(0), "bug: invalid argument to Intn");
  EXPECT_DEATH(Intn(-3), "bug: invalid argument to Intn");
}

TEST(String, MapsEachDrawOntoTheAlphabet) {
  ASSERT_EQ(kAlphabet.size(), 55u);
  std::vector<uint64_t> values;
  // Draws 0 to 54 are below the alphabet's size and map to themselves, so the text must be the
  // alphabet in order.
  for (uint64_t i = 0; i < 55; i++) values.push_back(i);
  ScriptedReader rd(values);
  SecureSource src(rd);
  EXPECT_EQ(String(src, 55), kAlphabet);
  for (char c : std::string_view("01l8BIO")) EXPECT_EQ(kAlphabet.find(c), std::string::npos) << c;
}

TEST(String, DrawsOnlyFromTheAlphabetAndCoversIt) {
  EXPECT_EQ(String(0), "");
  // 10000 draws miss one of 55 characters with probability below 1e-78.
  std::string s = String(10000);
  ASSERT_EQ(s.size(), 10000u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
  EXPECT_EQ(seen.size(), kAlphabet.size());
  // Two equal texts would have a probability of 55^-32.
  EXPECT_NE(String(32), String(32));
}

TEST(Random, Int63IsNeverNegativeAndInt64Is) {
  bool negative = false;
  for (int i = 0; i < 1000; i++) {
    ASSERT_GE(Int63(), 0);
    if (Int64() < 0) negative = true;
  }
  EXPECT_TRUE(negative);  // misses with probability 2^-1000
}

// 2000 draws miss one of the ten values with probability below 1e-90.
TEST(Random, IntnStaysInRangeAndReachesEveryValue) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; i++) {
    int64_t v = Intn(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(Random, ReaderFillsWholeBuffers) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_FALSE(base::ReadFull(Reader(), a));
  ASSERT_FALSE(base::ReadFull(Reader(), b));
  // Two equal buffers of 64 random bytes would have a probability of 2^-512, so equality means
  // that a buffer was not filled.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tw::rand

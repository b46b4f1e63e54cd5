/*
 * Runs the weak-hash scan on real files in a temporary directory and checks its offsets against
 * zlib's checksum, recomputed from scratch for every window. The files are opened through a layer
 * that counts reads and seeks and can make them fail, so a test can also show that a call touched
 * nothing or passed an error on. A test writes the file first, then opens it, then scans; the
 * fixture owns the open file that a finder borrows.
 */
#include "weakhash/weakhash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "fs/faultfs.h"
#include "fs/testing.h"

namespace tw::weakhash {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using Bytes = std::vector<uint8_t>;

// zlib's Adler-32, the oracle.
uint32_t adler(const uint8_t* p, size_t n) {
  // The inner call with a null buffer returns Adler-32's starting value, 1, which the outer call
  // then carries over the n bytes.
  return static_cast<uint32_t>(::adler32(::adler32(0, nullptr, 0), p, static_cast<uInt>(n)));
}
uint32_t adler(const Bytes& b) { return adler(b.data(), b.size()); }

// The same seed gives the same bytes on every run, so a failure can be repeated.
Bytes randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

class WeakHashTest : public ::testing::Test {
 protected:
  void Write(const Bytes& b) { dir.Write("f", std::string(b.begin(), b.end())); }
  // The fixture keeps one handle: opening again destroys the previous one, so a reference or a
  // Finder from an earlier call must not be used after that.
  fs::File& Open() {
    auto f = faults->Open("f");
    EXPECT_TRUE(f.has_value());
    file = std::move(*f);
    return *file;
  }
  // Counts both kinds of read. Scanning adds to it too, so tests compare the value before and
  // after the call they are about.
  int Reads() { return faults->Calls(FaultOp::FileRead) + faults->Calls(FaultOp::FileReadAt); }
  int Seeks() { return faults->Calls(FaultOp::FileSeek); }

  // Declared first because the next member's initialiser needs its path, and so destroyed last,
  // after the open file.
  fs::testutil::TempDir dir;
  std::shared_ptr<FaultFS> faults =
      std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()));
  std::unique_ptr<fs::File> file;
};

// What Find must give when every window's value is wanted: for each value,
// its first offsets in file order, computed window by window with zlib.
OffsetTable expectedTable(const Bytes& data, size_t w, std::vector<uint32_t>* wanted) {
  OffsetTable want;
  // Adding w to i, instead of subtracting it from the unsigned size, keeps the loop empty when the
  // data is shorter than a window.
  for (size_t i = 0; i + w <= data.size(); i++) {
    const uint32_t v = adler(data.data() + i, w);
    // Repeated values are pushed again, so Find is also given duplicate wanted hashes, which must
    // still end up as one entry.
    wanted->push_back(v);
    auto& offs = want[v];
    if (offs.size() < kMaxOffsets) offs.push_back(static_cast<int64_t>(i));
  }
  return want;
}

TEST_F(WeakHashTest, EveryWindowsValueIsZlibsAdler32OfThatWindow) {
  // The sizes also exercise the ring in Find: with window 1 it wraps at every step, with 4096 and
  // 6000 extra bytes once, after step 4096, and with 70000 and 1200 not at all.
  struct Case {
    size_t window;
    size_t extra;  // offsets beyond the first
    bool repetitive;
  } cases[] = {
      {1, 3000, false},   {7, 3000, false},     {64, 3000, true}, {4096, 6000, false},
      {4096, 6000, true}, {70000, 1200, false},  // past the modulus: w mod 65521 != w
  };
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "window " << c.window << (c.repetitive ? " repetitive" : ""));
    Bytes data = randomBytes(c.window + c.extra, seed++);
    // A small alphabet repeats values, so lists fill up and get cut at ten.
    if (c.repetitive) {
      for (auto& b : data) b = static_cast<uint8_t>(b % 3);
    }
    Write(data);
    std::vector<uint32_t> wanted;
    OffsetTable want = expectedTable(data, c.window, &wanted);
    auto got = Find(Open(), wanted, static_cast<int32_t>(c.window));
    ASSERT_FALSE(got.err);
    ASSERT_TRUE(got.table.has_value());
    // Equal sizes, together with the lookups below, rule out surplus entries.
    EXPECT_EQ(got.table->size(), want.size());
    for (const auto& [v, offs] : want) {
      auto it = got.table->find(v);
      ASSERT_NE(it, got.table->end()) << "value " << v;
      ASSERT_EQ(it->second, offs) << "value " << v;
    }
  }
}

TEST_F(WeakHashTest, ABlockShiftedByThreeBytesIsFoundThreeBytesLater) {
  constexpr size_t kBlock = 1024;
  const Bytes newVersion = randomBytes(4 * kBlock, 7);
  // Three bytes in front move block 1 from offset 1024 to 1027.
  Bytes current = {0xaa, 0xbb, 0xcc};
  current.insert(current.end(), newVersion.begin(), newVersion.end());
  Write(current);

  const Bytes block1(newVersion.begin() + kBlock, newVersion.begin() + 2 * kBlock);
  const uint32_t wh = adler(block1);
  // The temporary list may die after this statement, since the finder keeps only the table built
  // from it.
  auto finder = Finder::New(Open(), kBlock, std::vector<uint32_t>{wh});
  ASSERT_TRUE(finder.has_value());

  Bytes buf(kBlock);
  std::vector<int64_t> seen;
  auto found = (*finder)->Iterate(wh, buf, [&](int64_t off) {
    seen.push_back(off);
    EXPECT_EQ(buf, block1);
    // False means the bytes were used, which ends the search and makes Iterate answer true.
    return false;
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_EQ(seen, (std::vector<int64_t>{kBlock + 3}));
}

TEST_F(WeakHashTest, AValueOccurringTwentyFiveTimesKeepsItsFirstTenOffsets) {
  const Bytes pattern = randomBytes(16, 3);
  Bytes data;
  // The 400 bytes hold the pattern at 0, 16, up to 384. Windows in between hold the same bytes
  // rotated, so their low half is equal and only the high half tells them apart.
  for (int i = 0; i < 25; i++) data.insert(data.end(), pattern.begin(), pattern.end());
  Write(data);
  const uint32_t wh = adler(pattern);
  auto finder = Finder::New(Open(), 16, std::vector<uint32_t>{wh});
  ASSERT_TRUE(finder.has_value());

  // A callback that takes nothing sees every candidate, then the search
  // answers not found.
  Bytes buf(16);
  std::vector<int64_t> seen;
  auto found = (*finder)->Iterate(wh, buf, [&](int64_t off) {
    seen.push_back(off);
    EXPECT_EQ(buf, pattern);
    return true;
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 16, 32, 48, 64, 80, 96, 112, 128, 144}));
}

TEST_F(WeakHashTest, AFileShorterThanOneBlockGivesNoTableAndNoError) {
  const Bytes data = randomBytes(100, 4);
  Write(data);
  const uint32_t wh = adler(data.data(), 100);
  auto got = Find(Open(), std::vector<uint32_t>{wh}, 101);
  EXPECT_FALSE(got.err);
  EXPECT_FALSE(got.table.has_value());

  // A scan without a table still yields a finder; its Iterate then answers false before any seek
  // or read.
  auto finder = Finder::New(Open(), 101, std::vector<uint32_t>{wh});
  ASSERT_TRUE(finder.has_value());
  const int reads = Reads();
  Bytes buf(101);
  auto found = (*finder)->Iterate(wh, buf, [](int64_t) {
    ADD_FAILURE() << "no candidate expected";
    return false;
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_EQ(Reads(), reads);
}

TEST_F(WeakHashTest, NothingIsReadWithoutWantedHashesOrAUsableSize) {
  Write(randomBytes(4096, 5));
  struct Case {
    const char* what;
    std::vector<uint32_t> hashes;
    int32_t size;
  } cases[] = {
      {"no wanted hash", {}, 1024},
      {"size 0", {1}, 0},
      {"negative size", {1}, -1024},
      {"size above the largest block", {1}, kMaxSize + 1},
  };
  for (const auto& c : cases) {
    // The count matters most for the oversized window: this 4096-byte file would give no table for
    // it anyway, so only an unchanged count shows that Find returned early.
    const int before = Reads();
    auto got = Find(Open(), c.hashes, c.size);
    EXPECT_FALSE(got.err) << c.what;
    EXPECT_FALSE(got.table.has_value()) << c.what;
    EXPECT_EQ(Reads(), before) << c.what;
  }
}

TEST_F(WeakHashTest, IterateReadsNothingForWeakHashZeroOrABufferOfAnotherLength) {
  const Bytes data = randomBytes(3000, 6);
  Write(data);
  const uint32_t wh = adler(data.data(), 1000);
  // Hash 0 is asked for as well, so the table has an entry for it. The other hash occurs at offset
  // 0, so for the wrong buffer lengths only the length check prevents a seek.
  auto finder = Finder::New(Open(), 1000, std::vector<uint32_t>{wh, 0});
  ASSERT_TRUE(finder.has_value());
  const int reads = Reads(), seeks = Seeks();
  struct Case {
    const char* what;
    uint32_t hash;
    size_t bufLen;
  } cases[] = {
      {"weak hash 0", 0, 1000},
      {"shorter buffer (a last, short block)", wh, 999},
      {"longer buffer", wh, 1001},
  };
  for (const auto& c : cases) {
    Bytes buf(c.bufLen);
    auto found = (*finder)->Iterate(c.hash, buf, [&](int64_t) {
      ADD_FAILURE() << c.what;
      return false;
    });
    ASSERT_TRUE(found.has_value()) << c.what;
    EXPECT_FALSE(*found) << c.what;
  }
  EXPECT_EQ(Reads(), reads);
  EXPECT_EQ(Seeks(), seeks);
}

TEST_F(WeakHashTest, AReadErrorFailsTheScan) {
  // That is 320480 bytes. If reads fill their buffers, the first takes 1024 and the second 262144,
  // leaving 57312 for the third, which fails.
  Write(randomBytes(2 * kMaxOffsets * 1024 + 300000, 8));
  const base::Error injected = base::NewError("injected");
  // The first window is read; a later read fails.
  int calls = 0;
  faults->Inject(FaultOp::FileRead, "f",
                 [&](FaultOp, std::string_view) { return ++calls > 2 ? injected : base::Error(); });
  auto got = Find(Open(), std::vector<uint32_t>{1}, 1024);
  EXPECT_EQ(got.err, injected);
  EXPECT_TRUE(got.table.has_value()) << "the table so far";

  // The injected rule holds this counter by reference, so resetting it lets the second scan get
  // past its first window too. New then returns the error alone and drops the partial table.
  calls = 0;
  auto finder = Finder::New(Open(), 1024, std::vector<uint32_t>{1});
  ASSERT_FALSE(finder.has_value());
  EXPECT_EQ(finder.error(), injected);

  // A read failing in the first window is an error too, not a short file.
  faults->Clear();
  // Now the very first read fails, before any table exists. Find must tell this error from an end
  // of file, which it would answer with no error.
  faults->Fail(FaultOp::FileRead, "f", injected);
  got = Find(Open(), std::vector<uint32_t>{1}, 1024);
  EXPECT_EQ(got.err, injected);
  EXPECT_FALSE(got.table.has_value());
}

}  // namespace
}  // namespace tw::weakhash

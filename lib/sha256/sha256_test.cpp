/*
 * Checks both implementations against known digests, then the choice between them, the rate
 * formatting and the failure path of the self test. The Sha256 tests run once per Impl through
 * NewWith and Sum256With, so they don't depend on the process-wide choice. The Selection tests do
 * change that choice and the rates, and read them back through Selected, Measured and Report. Both
 * fixtures return to the standard implementation with zero rates after each test, so the order of
 * tests doesn't matter to them.
 */
#include "sha256/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "logger/logger.h"
#include "sha256/impl.h"

namespace tw::sha256 {
namespace {

using internal::Impl;

std::string hex(const Digest& d) {
  std::string s;
  for (uint8_t b : d) s += fmt::format("{:02x}", b);
  return s;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Captures the default logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetFlags(0);
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      text_ += s;
    });
  }
  ~LogCapture() {
    // The sink set in the constructor holds this, so it has to be replaced before mu_ and text_
    // are destroyed. Lines go to standard output from here on; the flags stay at 0.
    logger::DefaultLogger().SetOutput(
        [](std::string_view s) { (void)!::write(1, s.data(), s.size()); });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class Sha256 : public testing::TestWithParam<Impl> {
 protected:
  // A named choice runs no benchmark, so the empty duration goes unused.
  void TearDown() override { internal::SelectAlgo("standard", {}); }
};

TEST_P(Sha256, KnownDigests) {
  const std::string million(1000000, 'a');
  // The lengths are chosen for the padding too: 56 bytes plus the 0x80 byte and the 8-byte length
  // make 65, one more than a block holds, so a second block is needed. kTestDigest.data() can
  // serve as a C string because the view covers a whole literal, which ends in a null.
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {internal::kTestText, internal::kTestDigest.data()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(internal::Sum256With(GetParam(), bytes(c.text))), c.want) << c.text.size();
    // The same in uneven pieces through a hasher.
    auto h = internal::NewWith(GetParam());
    // The empty text skips the loop, so its digest comes from a hasher that was never written.
    for (size_t off = 0; off < c.text.size();) {
      // Pieces run from 1 to 97 bytes, and fewer at the end: offsets 0, 1, 3 and 7 take 1, 2, 4
      // and 8 bytes, and offset 127 takes 1 + 30 = 31. Writes therefore start and end at many
      // positions within a 64-byte block.
      size_t n = std::min<size_t>(c.text.size() - off, 1 + off % 97);
      h->Write(c.text.substr(off, n));
      off += n;
    }
    EXPECT_EQ(hex(h->Sum()), c.want) << c.text.size();
  }
}

TEST_P(Sha256, SumLeavesTheHasherWritableAndResetStartsOver) {
  auto h = internal::NewWith(GetParam());
  h->Write("ab");
  (void)h->Sum();
  // The expected digest is that of "abc", so it fails if the Sum before this write finalized or
  // cleared the hasher's own state.
  h->Write("c");
  EXPECT_EQ(hex(h->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h->Reset();
  h->Write("abc");
  EXPECT_EQ(hex(h->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(Sha256, FinalGivesTheSumAndResetStartsOver) {
  auto h = internal::NewWith(GetParam());
  // Repeated rounds show that Reset makes the hasher usable again after each Final, not just the
  // first.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    h->Write("a");
    h->Write("bc");
    EXPECT_EQ(hex(h->Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    h->Reset();
  }
  // Nothing was written since the last Reset, so this is the digest of empty input.
  EXPECT_EQ(hex(h->Final()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_P(Sha256, PassesTheSelfTest) {
  const Impl impl = GetParam();
  internal::SelfTest([impl] { return internal::NewWith(impl); },
                     [impl](std::span<const uint8_t> d) { return internal::Sum256With(impl, d); });
}

INSTANTIATE_TEST_SUITE_P(Implementations, Sha256,
                         testing::Values(Impl::kStandard, Impl::kAlternative),
                         [](const testing::TestParamInfo<Impl>& info) {
                           // GoogleTest puts these into the test names, where spaces aren't
                           // allowed, so the labels from impl.h wouldn't do.
                           return info.param == Impl::kStandard ? "Standard" : "Alternative";
                         });

class Selection : public testing::Test {
 protected:
  void TearDown() override { internal::SelectAlgo("standard", {}); }
};

TEST_F(Selection, TWHashingPicksWithoutABenchmark) {
  // With 10 s per measurement, a benchmark started by mistake would take six of them, a minute,
  // and leave rates above zero.
  internal::SelectAlgo(internal::kAlternativeName, base::Seconds(10));
  EXPECT_EQ(internal::Selected(), Impl::kAlternative);
  EXPECT_EQ(internal::Measured().standard, 0);
  EXPECT_EQ(hex(Sum256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The comparison is exact, so "DIRECT" in capitals falls back to the standard implementation
  // like any unknown value.
  for (const char* other : {"standard", "minio", "DIRECT"}) {
    internal::SelectAlgo(other, base::Seconds(10));
    EXPECT_EQ(internal::Selected(), Impl::kStandard) << other;
    EXPECT_EQ(internal::Measured().standard, 0) << other;
    EXPECT_EQ(internal::Measured().alternative, 0) << other;
  }
  // Created after the selections, so that the line SelectAlgo logs can't end up in the text.
  LogCapture log;
  Report();
  EXPECT_EQ(log.Text(), "");
}

TEST_F(Selection, EmptyTWHashingBenchmarksAndTakesTheFaster) {
  // Six measurements of 5 ms each keep this to about 30 ms.
  internal::SelectAlgo("", base::Milliseconds(5));
  const internal::Rates r = internal::Measured();
  ASSERT_GT(r.standard, 0);
  ASSERT_GT(r.alternative, 0);
  // Which one wins depends on the machine, so the expectation is worked out from the measured
  // rates, with a tie going to the standard one as in SelectAlgo.
  EXPECT_EQ(internal::Selected(),
            r.standard < r.alternative ? Impl::kAlternative : Impl::kStandard);
  EXPECT_EQ(hex(New()->Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  LogCapture log;
  Report();
  EXPECT_THAT(log.Text(),
              testing::MatchesRegex("INFO: Single thread SHA256 performance is [0-9.]+ MB/s using "
                                    "OpenSSL (EVP|direct) \\([0-9.]+ MB/s using OpenSSL "
                                    "(EVP|direct)\\)\\.\n"));
}

TEST(Measure, RateIsTruncatedToTwoDecimals) {
  double r = internal::Measure(Impl::kStandard, base::Milliseconds(5));
  EXPECT_GT(r, 0);
  // A value such as 8.47 has no exact binary form, so r * 100 is compared with the nearest whole
  // number within a tolerance.
  EXPECT_NEAR(r * 100, std::round(r * 100), 1e-6);
}

// The limits themselves belong to the shorter form: 1 prints with one decimal and 10 with none.
// Digits are rounded, not cut: 8.47 becomes 8.5 and 1512.99 becomes 1513.
TEST(FormatRate, DecimalsShrinkAsTheRateGrows) {
  struct Case {
    double rate;
    const char* want;
  } cases[] = {{8.47, "8.5 MB/s"}, {0.5, "0.50 MB/s"}, {123.4, "123 MB/s"},    {0.01, "0.01 MB/s"},
               {1, "1.0 MB/s"},    {10, "10 MB/s"},    {1512.99, "1513 MB/s"}, {9.94, "9.9 MB/s"}};
  for (const auto& c : cases) EXPECT_EQ(internal::FormatRate(c.rate), c.want) << c.rate;
}

// An implementation that gets every digest wrong.
class BrokenHasher : public Hasher {
 public:
  void Write(std::span<const uint8_t>) override {}
  Digest Sum() override { return Digest{}; }
  void Reset() override {}
};

// Sends log lines to the standard error stream, where death tests look.
void logToStderr() {
  logger::DefaultLogger().SetOutput(
      [](std::string_view s) { (void)!::write(2, s.data(), s.size()); });
}

// EXPECT_EXIT runs its statement in a child process, so redirecting the logger inside it leaves
// the parent's output alone. The broken hasher fails the first check in SelfTest, before the
// one-shot function is called.
TEST(SelfTestDeathTest, ABrokenImplementationEndsTheProcess) {
  auto broken = [] { return std::make_unique<BrokenHasher>(); };
  auto good = [](std::span<const uint8_t> d) { return internal::Sum256With(Impl::kStandard, d); };
  EXPECT_EXIT(
      {
        logToStderr();
        internal::SelfTest(broken, good);
      },
      testing::ExitedWithCode(1), "FATAL: sha256 is broken");
  // A correct hasher with a broken one-shot sum fails as well.
  auto goodNew = [] { return internal::NewWith(Impl::kStandard); };
  // The hasher passes here, so SelfTest gets as far as its second check.
  auto brokenSum = [](std::span<const uint8_t>) { return Digest{}; };
  EXPECT_EXIT(
      {
        logToStderr();
        internal::SelfTest(goodNew, brokenSum);
      },
      testing::ExitedWithCode(1), "FATAL: sha256 is broken");
}

}  // namespace
}  // namespace tw::sha256

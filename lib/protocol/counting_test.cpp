/*
 * Wraps small fake streams in the counting ones and checks byte totals and time stamps against a
 * fake clock. The process totals are shared by all counting streams, so the tests compare
 * differences with a lower bound instead of exact values.
 */
#include "protocol/counting.h"

#include <gtest/gtest.h>

namespace tw::protocol {
namespace {

// Hands out its chunks in turn, then fails.
class ChunkReader final : public base::Reader {
 public:
  explicit ChunkReader(std::vector<size_t> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (next_ == chunks_.size()) return base::Fail(base::ErrUnexpectedEOF);
    // A chunk larger than buf is cut to fit and its rest is dropped.
    return std::min(buf.size(), chunks_[next_++]);
  }

 private:
  std::vector<size_t> chunks_;
  size_t next_ = 0;
};

TEST(Counting, ReaderTotalsBytesAndRenewsLastReadOnEveryCall) {
  base::FakeClock clock;
  ChunkReader inner({10, 3});
  countingReader r(inner, clock);
  EXPECT_EQ(r.Last(), base::Time::UnixNano(0)) << "the epoch before the first read";
  const auto [in0, out0] = TotalInOut();
  uint8_t buf[64];
  ASSERT_EQ(r.Read(buf).value(), 10u);
  ASSERT_EQ(r.Read(buf).value(), 3u);
  // Without this step the failed read would carry the same stamp as the one before, and the check
  // on Last would prove nothing.
  clock.Advance(base::Seconds(5));
  EXPECT_FALSE(r.Read(buf).has_value());
  EXPECT_EQ(r.Tot(), 13);
  EXPECT_EQ(r.Last().UnixNanos(), clock.Now().UnixNanos()) << "a failed read renews it too";
  const auto [in1, out1] = TotalInOut();
  EXPECT_GE(in1 - in0, 13);
  (void)out0;
  (void)out1;
}

// Succeeds or fails as the test sets its flag, and stores no bytes.
class FailingWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t>) override {
    return fail ? base::ErrShortWrite : base::Error();
  }
  bool fail = false;
};

TEST(Counting, WriterTotalsWrittenBytes) {
  base::FakeClock clock;
  FailingWriter inner;
  countingWriter w(inner, clock);
  const auto [in0, out0] = TotalInOut();
  uint8_t buf[7] = {};
  ASSERT_FALSE(w.Write(buf));
  inner.fail = true;
  clock.Advance(base::Seconds(1));
  EXPECT_EQ(w.Write(buf), base::ErrShortWrite);
  // Only the first write of 7 bytes counts; the failed one adds nothing.
  EXPECT_EQ(w.Tot(), 7);
  EXPECT_EQ(w.Last().UnixNanos(), clock.Now().UnixNanos());
  EXPECT_GE(TotalInOut().second - out0, 7);
  (void)in0;
}

}  // namespace
}  // namespace tw::protocol

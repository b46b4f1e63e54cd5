/*
 * Checks the limiter from configured numbers down to waits on a fake clock. Buffer splitting is
 * tested with a recordingWaiter in place of the buckets, while the timing tests go through
 * getLimiters with a sink as the connection. The fake clock moves only by Advance, so a write that
 * has to wait runs on its own thread in a Call while the test moves the time. Limiters built
 * directly get their first commit from doc({}, 7, 7), whose overall limits differ from the new
 * ones, so that the overall rates are applied.
 */
#include "connections/limiter.h"

#include <gtest/gtest.h>

#include <future>

#include "logger/logger.h"

namespace tw::connections {
namespace {

using namespace std::chrono_literals;

// All 32 bytes are set to b, so different values give different devices.
protocol::DeviceID device(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return protocol::DeviceID(a);
}

const protocol::DeviceID kMe = device(1);
const protocol::DeviceID kPeer = device(2);
const protocol::DeviceID kOther = device(3);

config::DeviceConfiguration dev(const protocol::DeviceID& id, int sendKbps = 0, int recvKbps = 0) {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  d.MaxSendKbps = sendKbps;
  d.MaxRecvKbps = recvKbps;
  return d;
}

// With the defaults nothing is limited, and LAN connections are exempt.
config::Configuration doc(std::vector<config::DeviceConfiguration> devices, int sendKbps = 0,
                          int recvKbps = 0, bool inLAN = false) {
  config::Configuration c;
  c.MyID = kMe;
  c.Devices = std::move(devices);
  c.Options.MaxSendKbps = sendKbps;
  c.Options.MaxRecvKbps = recvKbps;
  c.Options.LimitBandwidthInLan = inLAN;
  return c;
}

// Records the sizes it is asked to wait for.
class recordingWaiter final : public waiter {
 public:
  base::Error WaitN(const base::Context&, int64_t n) override {
    waits.push_back(n);
    // Returned on each wait to show that take goes on to the next chunk after an error.
    return base::NewError("ignored by the limiter");
  }
  std::vector<int64_t> waits;
};

// Counts what passes, or fails every read.
class sink final : public base::Reader, public base::Writer {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fail) return base::Fail(base::ErrEOF);
    // Claims a full buffer without filling it, since the limiter looks only at the count.
    return buf.size();
  }
  base::Error Write(std::span<const uint8_t> buf) override {
    written += buf.size();
    return {};
  }
  bool fail = false;
  size_t written = 0;
};

// Collects the lines the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    });
  }
  // The callback captures this, so it is replaced before the members it uses are destroyed.
  ~LogCapture() { logger::DefaultLogger().SetOutput(nullptr); }
  // The messages, without time and level prefix.
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Copied, since the trimming below must leave the stored line whole for a later call.
    for (auto l : lines_) {
      // Cuts after the first ": " only, so a later one inside the message stays.
      l = l.substr(l.find(": ") + 2);
      if (l.ends_with('\n')) l.pop_back();
      out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a call on another thread and tells whether it returned without the
// fake clock moving; a call still waiting is released before failing.
class Call {
 public:
  // A deferred call would never become ready in wait_for, so a thread of its own is forced.
  Call(base::FakeClock& clock, std::function<void()> fn)
      : clock_(clock), f_(std::async(std::launch::async, std::move(fn))) {}
  // The future's destructor waits for the thread. When an assertion leaves the test early, a write
  // may still be waiting on the clock, so the clock is moved until the call returns.
  ~Call() {
    while (f_.wait_for(10ms) != std::future_status::ready) clock_.Advance(base::Hours(1));
  }
  // The limit is real time: long for calls that should return, while tests that expect a call to
  // be still waiting pass 50 ms.
  bool Done(std::chrono::milliseconds within = 10s) {
    return f_.wait_for(within) == std::future_status::ready;
  }

 private:
  base::FakeClock& clock_;
  std::future<void> f_;
};

TEST(Limiter, LimitsInKiBAreBytesPerSecondAndNotPositiveIsUnlimited) {
  struct Row {
    int kbps;
    double rate;
  } rows[] = {
      {100, 102400}, {1, 1024}, {0, TokenBucket::kUnlimited}, {-5, TokenBucket::kUnlimited}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kbps);
    base::FakeClock clock;
    limiter lim(clock);
    // No row uses 7, so the overall limits change in each one; 100 KiB/s must come out as 100 *
    // 1024 = 102400.
    lim.CommitConfiguration(doc({}, 7, 7), doc({dev(kPeer, r.kbps, r.kbps)}, r.kbps, r.kbps));
    EXPECT_EQ(lim.overallWrite().Limit(), r.rate);
    EXPECT_EQ(lim.overallRead().Limit(), r.rate);
    auto [rd, wr] = lim.deviceBuckets(kPeer);
    ASSERT_TRUE(rd && wr);
    EXPECT_EQ(rd->Limit(), r.rate);
    EXPECT_EQ(wr->Limit(), r.rate);
  }
}

TEST(Limiter, LargeBuffersAreWaitedForInChunksOfTheBurst) {
  // The rows around the burst show that exactly 524288 bytes is one wait, one byte more is two,
  // and an empty write still asks once, for 0.
  struct Row {
    int64_t size;
    std::vector<int64_t> waits;
  } rows[] = {
      {1048576, {524288, 524288}},
      {524289, {524288, 1}},
      {524288, {524288}},
      {100, {100}},
      {0, {0}},
  };
  auto always = std::make_shared<std::atomic<bool>>(true);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    sink s;
    auto w = std::make_shared<recordingWaiter>();
    limitedWriter writer(s, always, w, false);
    std::vector<uint8_t> buf(static_cast<size_t>(r.size));
    EXPECT_FALSE(writer.Write(buf));  // the waiter's errors are ignored
    EXPECT_EQ(w->waits, r.waits);
    EXPECT_EQ(s.written, buf.size());
  }
}

TEST(Limiter, AFailedReadWaitsForNothing) {
  sink s;
  s.fail = true;
  auto w = std::make_shared<recordingWaiter>();
  limitedReader reader(s, std::make_shared<std::atomic<bool>>(true), w, false);
  uint8_t buf[64];
  auto n = reader.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), base::ErrEOF);
  // One call for 0 bytes, not the 64 that were asked for.
  EXPECT_EQ(w->waits, std::vector<int64_t>{0});

  // And on drained buckets it returns at once.
  base::FakeClock clock;
  limiter lim(clock);
  // The device itself is unlimited, so only the overall buckets, at 1 KiB/s, can hold a read up.
  lim.CommitConfiguration(doc({}, 7, 7), doc({dev(kPeer)}, 1, 1));
  sink data;
  auto [r, wr] = lim.getLimiters(kPeer, data, data, false);
  std::vector<uint8_t> burst(kLimiterBurst);
  ASSERT_TRUE(r->Read(burst));  // takes the whole of the full bucket
  auto [failing, unused] = lim.getLimiters(kPeer, s, data, false);
  EXPECT_FALSE(failing->Read(buf));
  // No timer is waiting on the clock: 0 bytes need no tokens, even from an empty bucket.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Limiter, AMebibyteAtOneKiBPerSecondWaitsForTheBucket) {
  base::FakeClock clock;
  limiter lim(clock);
  lim.CommitConfiguration(doc({}, 7, 7), doc({dev(kPeer)}, 1, 0));
  sink s;
  auto [r, w] = lim.getLimiters(kPeer, s, s, false);
  std::vector<uint8_t> mib(1 << 20);
  Call write(clock, [&, w = w.get()] { EXPECT_FALSE(w->Write(mib)); });
  // The first half passes from the full bucket, the second waits 512 s.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // One second short of the 524288 / 1024 = 512 that the second chunk needs.
  clock.Advance(base::Seconds(511));
  EXPECT_FALSE(write.Done(50ms));
  // The whole buffer must be paid for first, so not even the half that has its tokens is written
  // yet.
  EXPECT_EQ(s.written, 0u);
  clock.Advance(base::Seconds(1));
  EXPECT_TRUE(write.Done());
  EXPECT_EQ(s.written, mib.size());
}

TEST(Limiter, LANConnectionsWaitOnlyOnceLimitsApplyInTheLAN) {
  base::FakeClock clock;
  limiter lim(clock);
  lim.CommitConfiguration(doc({}, 7, 7), doc({dev(kPeer, 1, 1)}, 1, 1));
  sink s;
  auto [r, w] = lim.getLimiters(kPeer, s, s, true);
  std::vector<uint8_t> mib(1 << 20);
  {
    // Six calls of 1 MiB at 1 KiB/s could not finish on a clock that stands still, so their return
    // shows that the buckets were not asked.
    Call io(clock, [&, r = r.get(), w = w.get()] {
      for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(w->Write(mib));
        EXPECT_TRUE(r->Read(mib));
      }
    });
    EXPECT_TRUE(io.Done());
  }
  // The same live connection waits from its next write on.
  lim.CommitConfiguration(doc({dev(kPeer, 1, 1)}, 1, 1), doc({dev(kPeer, 1, 1)}, 1, 1, true));
  Call write(clock, [&, w = w.get()] { EXPECT_FALSE(w->Write(mib)); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_FALSE(write.Done(50ms));
  // This is enough for both buckets. They were still full, the first chunk emptied each, and the
  // overall one refills while the write waits on the device's.
  clock.Advance(base::Seconds(512));
  EXPECT_TRUE(write.Done());
}

TEST(Limiter, TheFirstCommitLogsTheOverallLimits) {
  LogCapture logs;
  base::FakeClock clock;
  config::Wrapper cfg("/nonexistent/config", config::New(kMe), events::Default(), clock);
  // Commits before it returns, so the capture has to be in place by now.
  auto lim = newLimiter(cfg, clock);
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"Overall send rate is unlimited, receive rate is unlimited",
                                      "Rate limits do not apply to LAN connections"}));
  EXPECT_EQ(lim->String(), "connections.limiter");
}

TEST(Limiter, CommitsLogWhatChangedAndNothingElse) {
  base::FakeClock clock;
  limiter lim(clock);
  auto before = doc({dev(kMe), dev(kPeer), dev(kOther)}, 50, 0);
  lim.CommitConfiguration(doc({}, 7, 7), before);
  {
    LogCapture logs;
    // The rates match the buckets and the overall options match each other, so neither comparison
    // finds a change.
    lim.CommitConfiguration(before, before);
    EXPECT_TRUE(logs.Messages().empty());
  }
  {
    LogCapture logs;
    auto after = doc({dev(kMe), dev(kPeer, 10, 0), dev(kOther)}, 50, 0);
    lim.CommitConfiguration(before, after);
    EXPECT_EQ(logs.Messages(),
              std::vector<std::string>{"Device " + kPeer.String() +
                                       " send rate limit is 10 KiB/s, receive rate is unlimited"});
  }
  {
    LogCapture logs;
    // No device line is expected although before has the peer unlimited: its bucket already runs
    // at 10 KiB/s from the block above, and the bucket is what counts. The overall receive limit
    // and the LAN flag do differ from before.
    lim.CommitConfiguration(before, doc({dev(kMe), dev(kPeer, 10, 0), dev(kOther)}, 50, 20, true));
    EXPECT_EQ(logs.Messages(),
              (std::vector<std::string>{
                  "Overall send rate limit is 50 KiB/s, receive rate limit is 20 KiB/s",
                  "Rate limits apply to LAN connections"}));
  }
}

TEST(Limiter, BucketsBelongToListedPeersOnly) {
  base::FakeClock clock;
  limiter lim(clock);
  auto both = doc({dev(kMe, 5, 5), dev(kPeer, 5, 5)});
  lim.CommitConfiguration(doc({}, 7, 7), both);
  // The entry for our own device is passed over, in spite of its limits of 5.
  EXPECT_EQ(lim.deviceBuckets(kMe).first, nullptr);
  auto [rd, wr] = lim.deviceBuckets(kPeer);
  ASSERT_TRUE(rd && wr);

  lim.CommitConfiguration(both, doc({dev(kMe, 5, 5)}));
  EXPECT_EQ(lim.deviceBuckets(kPeer).first, nullptr);
  EXPECT_EQ(lim.deviceBuckets(kPeer).second, nullptr);
  // A later connection of the removed device gets new, unlimited buckets.
  sink s;
  auto conn = lim.getLimiters(kPeer, s, s, false);
  auto [rd2, wr2] = lim.deviceBuckets(kPeer);
  ASSERT_TRUE(rd2 && wr2);
  // rd keeps the old bucket alive, so its address cannot be reused and a different pointer means a
  // new bucket.
  EXPECT_NE(rd2, rd);
  EXPECT_EQ(rd2->Limit(), TokenBucket::kUnlimited);
  EXPECT_EQ(wr2->Limit(), TokenBucket::kUnlimited);
}

}  // namespace
}  // namespace tw::connections

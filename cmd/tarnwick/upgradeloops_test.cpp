#include "upgradeloops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "startup_testing.h"
#include "stop.h"

namespace tw::tarnwick {
namespace {

using testutil::LogCapture;

// Waits (in real time, at most 10 s) for the next value of ch.
template <typename T>
std::optional<T> next(base::Chan<T>& ch) {
  auto [ctx, cancel] = base::WithTimeout({}, base::Seconds(10), base::RealClock());
  auto v = ch.Recv(ctx);
  cancel();
  if (!v) return std::nullopt;
  return *v;
}

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Answers each check with the scripted release or error, and reports the
// check on a channel.
class fakeReleases final : public upgrade::ReleaseSource {
 public:
  base::Chan<std::string> checks{64};  // the listing URL of each check
  base::Result<upgrade::Release> Latest(const std::string& url, std::string_view, bool) override {
    std::lock_guard g(mu_);
    (void)checks.TrySend(url);
    return answer_;
  }
  void Answer(base::Result<upgrade::Release> r) {
    std::lock_guard g(mu_);
    answer_ = std::move(r);
  }

 private:
  std::mutex mu_;
  base::Result<upgrade::Release> answer_ = upgrade::Release{.Tag = "v1.2.0"};
};

class fakeInstaller final : public upgrade::Upgrader {
 public:
  base::Chan<std::string> installs{64};  // the tag of each installation
  base::Error To(const upgrade::Release& rel) override {
    std::lock_guard g(mu_);
    (void)installs.TrySend(rel.Tag);
    return result_;
  }
  void Result(base::Error err) {
    std::lock_guard g(mu_);
    result_ = std::move(err);
  }

 private:
  std::mutex mu_;
  base::Error result_;
};

class AutoUpgradeTest : public ::testing::Test {
 protected:
  ~AutoUpgradeTest() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  void start() {
    loop_ = std::thread([this] {
      autoUpgrade(
          AutoUpgradeDeps{
              .clock = clock,
              .bus = bus,
              .releases = releases,
              .installer = installer,
              .settings =
                  [this] {
                    return AutoUpgradeSettings{intervalH.load(), kURL, false};
                  },
              .runningVersion = "v1.2.0",
              .post = [this](int code, const base::Context&) { (void)posted.TrySend(code); },
          },
          ctx_);
    });
  }
  // The loop is back at its wait with the timer set.
  void idle() { ASSERT_TRUE(clock.BlockUntilPending(1)); }
  void connected(nlohmann::json data) { bus.Log(events::kDeviceConnected, std::move(data)); }

  static constexpr const char* kURL = "http://127.0.0.1:1/meta.json";
  LogCapture log;
  base::FakeClock clock;
  events::Logger bus{clock};
  fakeReleases releases;
  fakeInstaller installer;
  std::atomic<int> intervalH{0};
  base::Chan<int> posted{4};

 private:
  std::pair<base::Context, std::function<void()>> made_ = base::WithCancel({});
  base::Context ctx_ = made_.first;
  std::function<void()> cancel_ = made_.second;
  std::thread loop_;
};

TEST_F(AutoUpgradeTest, ChecksAtOnceThenEveryIntervalOfAtLeastAnHour) {
  start();
  EXPECT_EQ(next(releases.checks), kURL);
  idle();
  clock.Advance(base::Minutes(59));
  EXPECT_FALSE(releases.checks.TryRecv());
  intervalH = 3;  // read anew by the next check
  clock.Advance(base::Minutes(1));
  EXPECT_TRUE(next(releases.checks));
  idle();
  clock.Advance(base::Hours(3) - base::Seconds(1));
  EXPECT_FALSE(releases.checks.TryRecv());
  clock.Advance(base::Seconds(1));
  EXPECT_TRUE(next(releases.checks));
  EXPECT_FALSE(installer.installs.TryRecv());  // the running version is not installed
}

TEST_F(AutoUpgradeTest, OnlyAnExactlyNewerReleaseIsInstalled) {
  struct Case {
    const char* tag;
    bool installs;
  };
  const Case cases[] = {{"v1.1.9", false}, {"v1.2.0", false}, {"v2.0.0", false}, {"v1.3.0", true}};
  installer.Result(base::NewError("disk full"));
  start();
  ASSERT_TRUE(next(releases.checks));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    idle();
    releases.Answer(upgrade::Release{.Tag = c.tag});
    clock.Advance(base::Hours(1));
    ASSERT_TRUE(next(releases.checks));
    idle();
    EXPECT_EQ(installer.installs.TryRecv().has_value(), c.installs);
  }
  // A failed installation is a warning and waits the interval.
  EXPECT_EQ(count(log.text(), R"(Automatic upgrade (current "v1.2.0" < latest "v1.3.0"))"), 1u);
  EXPECT_EQ(count(log.text(), "Automatic upgrade: disk full"), 1u);
  EXPECT_FALSE(posted.TryRecv());
}

TEST_F(AutoUpgradeTest, ListingErrorIsAnInfoLineAndWaitsTheInterval) {
  releases.Answer(base::Fail(base::NewError("no version to select")));
  start();
  ASSERT_TRUE(next(releases.checks));
  idle();
  EXPECT_EQ(count(log.text(), "INFO: Automatic upgrade: no version to select"), 1u);
  clock.Advance(base::Hours(1) - base::Seconds(1));
  EXPECT_FALSE(releases.checks.TryRecv());
  clock.Advance(base::Seconds(1));
  EXPECT_TRUE(next(releases.checks));
}

TEST_F(AutoUpgradeTest, OnlyAPeerOneStepNewerTriggersACheck) {
  start();
  ASSERT_TRUE(next(releases.checks));
  idle();
  connected({{"id", "PEER1"}, {"clientName", "tarnwick"}, {"clientVersion", "v2.0.0"}});
  connected({{"id", "PEER2"}, {"clientName", "other"}, {"clientVersion", "v1.3.0"}});
  connected({{"id", "PEER3"}, {"clientName", "tarnwick"}, {"clientVersion", "v1.2.0"}});
  connected({{"id", 4}, {"clientName", "tarnwick"}, {"clientVersion", "v1.3.0"}});
  connected({{"id", "PEER5"}, {"clientName", "tarnwick"}, {"clientVersion", "v1.3.0"}});
  // Events come in order: the one check is for the last peer.
  ASSERT_TRUE(next(releases.checks));
  idle();
  EXPECT_FALSE(releases.checks.TryRecv());
  EXPECT_EQ(count(log.text(), "with a newer version"), 1u);
  EXPECT_EQ(count(log.text(),
                  R"(Connected to device PEER5 with a newer version (current "v1.2.0" < remote )"
                  R"("v1.3.0"). Checking for upgrades.)"),
            1u);
}

TEST_F(AutoUpgradeTest, SuccessPostsTheUpgradeCodeAMinuteLater) {
  releases.Answer(upgrade::Release{.Tag = "v1.3.0"});
  start();
  ASSERT_TRUE(next(releases.checks));
  EXPECT_EQ(next(installer.installs), "v1.3.0");
  idle();
  EXPECT_EQ(
      count(log.text(),
            R"(WARNING: Automatically upgraded to version "v1.3.0". Restarting in 1 minute.)"),
      1u);
  clock.Advance(base::Seconds(59));
  EXPECT_FALSE(posted.TryRecv());
  clock.Advance(base::Seconds(1));
  EXPECT_EQ(next(posted), kExitUpgrading);
  // The loop has ended: no more checks, however long.
  clock.Advance(base::Hours(24));
  EXPECT_FALSE(releases.checks.TryRecv());
}

// A fake clock whose time can leap while a timer is pending, as a machine's
// does over a standby. The fake clock alone runs a due timer at its own
// deadline, so a sleeper woken by one long Advance may read the time before
// the Advance has finished and see no pause at all.
class leapingClock final : public base::Clock {
 public:
  base::Time Now() override { return fake.Now().Add(base::Duration(leapNs_.load())); }
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
    return fake.Schedule(d, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return fake.Cancel(id); }
  void Leap(base::Duration d) { leapNs_ += d.Nanoseconds(); }

  base::FakeClock fake;

 private:
  std::atomic<int64_t> leapNs_ = 0;
};

class StandbyTest : public ::testing::Test {
 protected:
  StandbyTest() {
    loop_ = std::thread([this] {
      standbyMonitor(
          clock, [this] { (void)restarts.TrySend(kExitRestarting); }, ctx_);
    });
  }
  ~StandbyTest() override {
    cancel_();
    loop_.join();
  }
  // Lets the detector's 10 s sleep end after d of wall time.
  void step(base::Duration d) {
    ASSERT_TRUE(clock.fake.BlockUntilPending(1));
    clock.Leap(d - base::Seconds(10));
    clock.fake.Advance(base::Seconds(10));
  }

  LogCapture log;
  leapingClock clock;
  base::Chan<int> restarts{4};

 private:
  std::pair<base::Context, std::function<void()>> made_ = base::WithCancel({});
  base::Context ctx_ = made_.first;
  std::function<void()> cancel_ = made_.second;
  std::thread loop_;
};

TEST_F(StandbyTest, OrdinaryStepsAndOverrunsDoNotRestart) {
  for (int i = 0; i < 30; i++) step(base::Seconds(10));
  step(base::Minutes(2));  // a busy machine: 110 s late, still no standby
  for (int i = 0; i < 10; i++) step(base::Seconds(10));
  ASSERT_TRUE(clock.fake.BlockUntilPending(1));
  EXPECT_FALSE(restarts.TryRecv());
  EXPECT_EQ(log.text().find("Paused state"), std::string::npos);
}

TEST_F(StandbyTest, ALongPauseRestartsAMinuteLater) {
  step(base::Seconds(10));
  step(base::Minutes(2) + base::Seconds(1));
  ASSERT_TRUE(clock.fake.BlockUntilPending(1));
  EXPECT_EQ(count(log.text(),
                  "INFO: Paused state detected, possibly woke up from standby. "
                  "Restarting in 1m0s."),
            1u);
  clock.fake.Advance(base::Seconds(59));
  EXPECT_FALSE(restarts.TryRecv());
  clock.fake.Advance(base::Seconds(1));
  EXPECT_EQ(next(restarts), kExitRestarting);
}

}  // namespace
}  // namespace tw::tarnwick

#include "watchaggregator/configadapter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "config/wrapper.h"
#include "foldersecret/secret.h"

namespace tw::watchaggregator {
namespace {

const protocol::DeviceID kMe = protocol::DeviceID(std::array<uint8_t, 32>{1});
constexpr base::Duration kPatience = base::Seconds(20);

config::Configuration document(int delayS = 10) {
  config::Configuration c = config::New(kMe);
  config::FolderConfiguration f =
      config::NewFolderConfiguration(kMe, "photos", "Photos", fs::FilesystemTypeBasic, "");
  f.FSWatcherDelayS = delayS;
  c.Folders->push_back(f);
  c.Folders->push_back(
      config::NewFolderConfiguration(kMe, "docs", "", fs::FilesystemTypeBasic, ""));
  return c;
}

// An aggregator-side committer that records the settings it is given.
class recordingCommitter final : public Committer {
 public:
  std::string String() const override { return "recorder"; }
  base::Error VerifyConfiguration(const std::vector<FolderSettings>& to) override {
    std::lock_guard g(mu);
    verified.push_back(to);
    return reject;
  }
  bool CommitConfiguration(const std::vector<FolderSettings>& to) override {
    std::lock_guard g(mu);
    committed.push_back(to);
    return true;
  }
  std::mutex mu;
  std::vector<std::vector<FolderSettings>> verified;
  std::vector<std::vector<FolderSettings>> committed;
  base::Error reject;
};

config::FolderConfiguration withDelay(config::Wrapper& w, int delayS) {
  config::FolderConfiguration f = w.Folder("photos").first;
  f.FSWatcherDelayS = delayS;
  return f;
}

TEST(SettingsOf, TakesIDDescriptionAndDelay) {
  config::FolderConfiguration f =
      config::NewFolderConfiguration(kMe, "photos", "Photos", fs::FilesystemTypeBasic, "");
  f.FSWatcherDelayS = 7;
  EXPECT_EQ(SettingsOf(f), (FolderSettings{"photos", "\"Photos\" (photos)", 7}));
  // A secret folder is described by its hash; its ID stays the secret,
  // which is how the aggregator finds its folder among the settings.
  const std::string secret = foldersecret::NewSecretKey()->String();
  config::FolderConfiguration s =
      config::NewFolderConfiguration(kMe, secret, "", fs::FilesystemTypeBasic, "");
  FolderSettings got = SettingsOf(s);
  EXPECT_EQ(got.ID, secret);
  EXPECT_EQ(got.Description, *s.FolderInfoHash());
}

TEST(WrapperConfig, HandsEveryChangeOnAsFolderSettings) {
  events::Logger bus;
  config::Wrapper w("/nonexistent/setting.dat", document(), bus);
  WrapperConfig cfg(w);
  auto rec = std::make_shared<recordingCommitter>();
  cfg.Subscribe(rec);

  config::ChangeResult res = w.SetFolder(withDelay(w, 3));
  ASSERT_FALSE(res.err);
  res.waiter.Wait();
  {
    std::lock_guard g(rec->mu);
    ASSERT_EQ(rec->committed.size(), 1u);
    // Folders come sorted by ID from cleaning.
    EXPECT_EQ(rec->committed[0], (std::vector<FolderSettings>{
                                     {"docs", "docs", 10}, {"photos", "\"Photos\" (photos)", 3}}));
    EXPECT_EQ(rec->verified, rec->committed);
  }

  // Its verification error rejects the change, unchanged.
  const base::Error refusal = base::NewError("refused");
  {
    std::lock_guard g(rec->mu);
    rec->reject = refusal;
  }
  EXPECT_EQ(w.SetFolder(withDelay(w, 4)).err, refusal);
  EXPECT_EQ(w.Folder("photos").first.FSWatcherDelayS, 3);

  // Unsubscribed, it is asked no more; an unknown committer is ignored.
  cfg.Unsubscribe(std::make_shared<recordingCommitter>());
  cfg.Unsubscribe(rec);
  cfg.Unsubscribe(rec);
  ASSERT_FALSE(w.SetFolder(withDelay(w, 5)).err);
  std::lock_guard g(rec->mu);
  EXPECT_EQ(rec->verified.size(), 2u);
  EXPECT_EQ(rec->committed.size(), 1u);
}

// Tells the test when the aggregator has subscribed and unsubscribed.
class watchedConfig final : public Config {
 public:
  explicit watchedConfig(Config& inner) : inner_(inner) {}
  void Subscribe(std::shared_ptr<Committer> c) override {
    inner_.Subscribe(std::move(c));
    std::lock_guard g(mu_);
    subscribed_++;
    cv_.notify_all();
  }
  void Unsubscribe(const std::shared_ptr<Committer>& c) override {
    inner_.Unsubscribe(c);
    std::lock_guard g(mu_);
    unsubscribed_++;
  }
  bool WaitSubscribed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return subscribed_ > 0; });
  }
  int Unsubscribed() {
    std::lock_guard g(mu_);
    return unsubscribed_;
  }

 private:
  Config& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int subscribed_ = 0;
  int unsubscribed_ = 0;
};

TEST(WrapperConfig, RunningAggregatorFollowsTheWrapper) {
  base::FakeClock clock;
  events::Logger bus{base::RealClock()};
  config::Wrapper w("/nonexistent/setting.dat", document(10), bus, clock);
  WrapperConfig adapter(w);
  watchedConfig cfg(adapter);
  auto in = std::make_shared<base::Chan<fs::Event>>(0);
  auto out = std::make_shared<ScanRequests>(0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto agg =
      Aggregate(in, out, SettingsOf(w.Folder("photos").first), Services{clock, bus, cfg}, ctx);
  ASSERT_TRUE(cfg.WaitSubscribed());
  ASSERT_TRUE(clock.BlockUntilPending(1));

  // A change returns from Wait once the aggregator has taken it, and with
  // nothing else waiting for it: so it also serves to let it settle.
  auto settle = [&](int delayS) { w.SetFolder(withDelay(w, delayS)).waiter.Wait(); };
  settle(2);
  // The first timer still runs for the 10 s it started with.
  clock.Advance(base::Seconds(10));
  settle(2);
  ASSERT_FALSE(in->Send(fs::Event{"a", fs::EventType::NonRemove}, ctx));
  settle(2);
  // The new 2 s delay applies from the change: a quiet addition is
  // reported after it (the old 10 s would keep it for 5 s at least).
  clock.Advance(base::Seconds(2));
  auto [rctx, rcancel] = base::WithTimeout(ctx, kPatience, base::RealClock());
  auto list = out->Recv(rctx);
  rcancel();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<std::string>{"a"});

  cancel();
  agg.reset();
  EXPECT_EQ(cfg.Unsubscribed(), 1);
  // With the aggregator gone, changes no longer reach it.
  settle(3);
}

}  // namespace
}  // namespace tw::watchaggregator

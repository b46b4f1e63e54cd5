#include "base/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tw::base {
namespace {

class LogSink {
 public:
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  bool Contains(std::string_view part) {
    std::lock_guard lk(mu_);
    for (auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fails at once every time it is served, and says so on a channel.
class FailingService : public Service {
 public:
  Error Serve(const Context&) override {
    serves++;
    (void)started.TrySend(Unit{});
    return NewError("boom");
  }
  std::string String() const override { return "failing"; }
  std::atomic<int> serves{0};
  Chan<Unit> started{100};
};

// Serves until its context ends.
class PoliteService : public Service {
 public:
  Error Serve(const Context& ctx) override {
    (void)started.TrySend(Unit{});
    ctx.Wait();
    stopped++;
    return {};
  }
  std::string String() const override { return "polite"; }
  Chan<Unit> started{10};
  std::atomic<int> stopped{0};
};

// Ignores its context and Stop until released.
class StubbornService : public Service {
 public:
  Error Serve(const Context&) override {
    (void)started.TrySend(Unit{});
    (void)release.Recv();
    finished.Close();
    return {};
  }
  std::string String() const override { return "stubborn"; }
  Chan<Unit> started{10};
  Chan<Unit> release{0};
  Chan<Unit> finished{0};
};

TEST(Supervisor, RepeatedFailuresPauseRestartsFor15Seconds) {
  FakeClock clock;
  LogSink log;
  auto svc = std::make_shared<FailingService>();
  {
    Supervisor sup({.name = "main", .clock = &clock, .log = log.fn()});
    sup.Add(svc);
    sup.ServeBackground();
    // Failures 1..6 restart at once; the sixth pushes the count above 5.
    ASSERT_TRUE(clock.BlockUntilPending(1));
    EXPECT_EQ(svc->serves, 6);
    EXPECT_TRUE(log.Contains("main: service failing failed: boom"));
    EXPECT_TRUE(log.Contains("pausing restarts for 15s"));

    clock.Advance(Seconds(14));
    EXPECT_EQ(svc->serves, 6);
    clock.Advance(Seconds(1));
    // 6 halved over 15 s is 4.24; plus one is still above 5: paused again.
    ASSERT_TRUE(clock.BlockUntilPending(1));
    EXPECT_EQ(svc->serves, 7);

    // At 30 s the count has decayed to 4.7: the eighth failure restarts at
    // once, the ninth (5.7) pauses again.
    clock.Advance(Seconds(15));
    ASSERT_TRUE(clock.BlockUntilPending(1));
    EXPECT_EQ(svc->serves, 9);
    sup.Stop();
  }
}

TEST(Supervisor, StopEndsEveryChildAndNestedTrees) {
  auto a = std::make_shared<PoliteService>();
  auto b = std::make_shared<PoliteService>();
  auto inner = std::make_shared<Supervisor>(SupervisorSpec{.name = "inner"});
  inner->Add(b);
  {
    Supervisor root({.name = "root"});
    root.Add(a);
    root.Add(inner);
    root.ServeBackground();
    ASSERT_TRUE(a->started.Recv().has_value());
    ASSERT_TRUE(b->started.Recv().has_value());
  }  // destruction stops and waits
  EXPECT_EQ(a->stopped, 1);
  EXPECT_EQ(b->stopped, 1);
}

TEST(Supervisor, ChildAddedWhileServingStartsAndCanBeRemoved) {
  Supervisor sup({.name = "s"});
  sup.ServeBackground();
  auto a = std::make_shared<PoliteService>();
  auto token = sup.Add(a);
  ASSERT_TRUE(a->started.Recv().has_value());
  EXPECT_FALSE(sup.Remove(token));
  EXPECT_EQ(a->stopped, 1);
  EXPECT_TRUE(sup.Remove(token));  // already gone
}

TEST(Supervisor, AStoppedChildIsReleasedBeforeTheStopReturns) {
  // The last reference must fall where the caller can see it: a service
  // destroyed later on the child's own thread could outlive what it borrows.
  for (int i = 0; i < 200; i++) {
    Supervisor sup({.name = "s"});
    sup.ServeBackground();
    auto a = std::make_shared<PoliteService>();
    std::weak_ptr<PoliteService> weak = a;
    auto token = sup.Add(a);
    ASSERT_TRUE(a->started.Recv().has_value());
    a.reset();
    ASSERT_FALSE(sup.Remove(token));
    ASSERT_TRUE(weak.expired()) << "round " << i;
  }
}

TEST(Supervisor, RemoveNoWaitForgetsAChildThatIsStillFinishing) {
  Supervisor sup({.name = "s"});
  sup.ServeBackground();
  auto svc = std::make_shared<StubbornService>();
  auto token = sup.Add(svc);
  ASSERT_TRUE(svc->started.Recv().has_value());
  // Returns while the child still runs; the child is no longer the
  // supervisor's, so a later removal finds nothing.
  EXPECT_FALSE(sup.RemoveNoWait(token));
  EXPECT_FALSE(svc->finished.Closed());
  EXPECT_TRUE(sup.RemoveNoWait(token));
  svc->release.Close();
  (void)svc->finished.Recv();
  sup.Stop();
}

TEST(Supervisor, RemoveNoWaitOfAChildNotYetStartedStopsIt) {
  Supervisor sup({.name = "s"});
  auto svc = std::make_shared<PoliteService>();
  auto token = sup.Add(svc);
  EXPECT_FALSE(sup.RemoveNoWait(token));
  sup.ServeBackground();  // the removed child is never started
  sup.Stop();
  EXPECT_EQ(svc->stopped, 0);
  EXPECT_FALSE(svc->started.TryRecv().has_value());
}

// Once a supervisor's destructor returns, the services it served are gone
// too (unless held elsewhere), so their owner may tear down what they
// borrow (a clock, a database) right after.
TEST(Supervisor, ServedChildrenAreReleasedBeforeTheDestructorReturns) {
  for (int i = 0; i < 200; i++) {
    std::weak_ptr<PoliteService> weak;
    {
      Supervisor sup({.name = "s"});
      auto svc = std::make_shared<PoliteService>();
      weak = svc;
      sup.Add(std::move(svc));
      sup.ServeBackground();
      ASSERT_TRUE(weak.lock()->started.Recv().has_value());
    }  // destruction stops and waits
    ASSERT_TRUE(weak.expired()) << "round " << i;
  }
}

TEST(Supervisor, ChildIgnoringStopIsLeftBehindAfterTimeout) {
  FakeClock clock;
  LogSink log;
  auto svc = std::make_shared<StubbornService>();
  auto sup = std::make_unique<Supervisor>(
      SupervisorSpec{.name = "main", .clock = &clock, .log = log.fn()});
  sup->Add(svc);
  sup->ServeBackground();
  ASSERT_TRUE(svc->started.Recv().has_value());
  sup->Stop();
  ASSERT_TRUE(clock.BlockUntilPending(1));  // the stop time-out is running
  EXPECT_FALSE(log.Contains("leaving it behind"));
  clock.Advance(Seconds(10));
  sup.reset();  // returns although the child still runs
  EXPECT_TRUE(log.Contains("main: service stubborn did not stop within 10s, leaving it behind"));
  svc->release.Close();
  // Let the thread that was left behind end before the process does.
  (void)svc->finished.Recv();
}

}  // namespace
}  // namespace tw::base

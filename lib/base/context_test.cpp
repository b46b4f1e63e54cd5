#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace tw::base {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(parent.Done());
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());  // a child of a done parent starts done
  cancelGrand();
  cancelLate();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] { c(); });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, TimeoutFollowsTheClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), Seconds(30), clock);
  clock.Advance(Seconds(29));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(Seconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);  // the first reason stays
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, removed = 0;
  ctx.AddCallback([&] { runs++; });
  uint64_t id = ctx.AddCallback([&] { removed++; });
  ctx.RemoveCallback(id);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed, 0);
  ctx.AddCallback([&] { runs++; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Context, ManyShortLivedChildrenAreForgotten) {
  auto [parent, cancelParent] = WithCancel(Background());
  for (int i = 0; i < 10000; i++) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
  }
  // Each cancelled child removed its hook from the parent; cancelling the
  // parent now runs none of them (nothing to observe but the absence of growth).
  int after = 0;
  parent.AddCallback([&] { after++; });
  cancelParent();
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace tw::base

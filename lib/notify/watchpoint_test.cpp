/*
 * Tests the bookkeeping and the delivery of a watchpoint without a kernel or a tree. Add and Del
 * are checked by the difference they return, since that decides whether the kernel watch changes.
 * Dispatch is checked by what lands in each receiver's queue.
 */
#include "notify/watchpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "notify/debug.h"

namespace tw::notify {
namespace {

Receiver newReceiver(size_t cap = 8) { return std::make_shared<base::Chan<EventInfo>>(cap); }

EventInfo kernelEvent(Event e, std::string path) {
  return EventInfo(e, std::move(path), InotifyEvent{1, e, 0});
}

TEST(Watchpoint, AddThenDelLeavesItEmpty) {
  watchpoint wp;
  auto c = newReceiver();
  const Event s = InModify | InCreate;
  // kRecursive is stored but left out of the difference, as the kernel has no such bit.
  EXPECT_EQ(wp.Add(c, s | kRecursive), (eventDiff{0, s}));
  EXPECT_EQ(wp.Total(), s);
  EXPECT_EQ(wp.Del(c, s | kRecursive), (eventDiff{s, 0}));
  EXPECT_TRUE(wp.empty());
}

TEST(Watchpoint, SetAlreadyCoveredChangesNothingEvenForANewReceiver) {
  watchpoint wp;
  auto a = newReceiver();
  auto b = newReceiver();
  wp.Add(a, InModify | InCreate);
  EXPECT_TRUE(wp.Add(b, InCreate).empty());
  // Removing b keeps a's kinds: no change for the kernel.
  EXPECT_TRUE(wp.Del(b, InCreate).empty());
  // Only now does the total shrink: a keeps InCreate and no other receiver holds InModify.
  EXPECT_EQ(wp.Del(a, InModify), (eventDiff{InModify | InCreate, InCreate}));
}

TEST(Watchpoint, DispatchServesByOmitAndRecursiveBits) {
  struct row {
    const char* name;
    Event registered;
    Event extra;
    bool served;
  };
  const row rows[] = {
      {"plain receiver, plain event", InCreate, 0, true},
      {"omit receiver, plain event", InCreate | kOmit, 0, false},
      {"plain receiver, omit event", InCreate, kOmit, false},
      {"recursive receiver, recursive event", InCreate | kRecursive, kRecursive, true},
      {"recursive receiver, plain event", InCreate | kRecursive, 0, true},
      {"plain receiver, recursive event", InCreate, kRecursive, false},
      {"other kind", InDelete, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    watchpoint wp;
    auto c = newReceiver();
    // A second receiver makes the total match whatever the first asked for.
    auto all = newReceiver();
    wp.Add(c, r.registered);
    // Its own kOmit keeps this receiver from being served, but its kinds and kRecursive still
    // count in the total. Rows that expect no delivery are therefore mostly decided by the first
    // receiver's set; only the omit event already fails at the total.
    wp.Add(all, InCreate | InDelete | kRecursive | kOmit);
    wp.Dispatch(kernelEvent(InCreate, "/a/f"), r.extra);
    EXPECT_EQ(c->TryRecv().has_value(), r.served);
  }
}

TEST(Watchpoint, FullReceiverLosesTheEventOthersStillGetIt) {
  std::mutex mu;
  std::vector<std::string> lines;
  dbgSetForTest(true, [&](std::string_view s) {
    std::lock_guard lk(mu);
    lines.emplace_back(s);
  });
  watchpoint wp;
  auto full = newReceiver(1);
  auto other = newReceiver(4);
  wp.Add(full, InModify);
  wp.Add(other, InModify);
  // Fills the only slot, so the TrySend inside Dispatch has to fail.
  ASSERT_TRUE(full->TrySend(EventInfo()));
  wp.Dispatch(kernelEvent(InModify, "/a/f"), 0);
  // The hook refers to mu and lines, so it is taken out before they are read and go out of scope.
  dbgSetForTest(false, nullptr);
  EXPECT_EQ(full->Len(), 1u);
  auto got = other->TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Path(), "/a/f");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              testing::EndsWith("[D] dropped notify.InModify on \"/a/f\": receiver too slow\n"));
}

}  // namespace
}  // namespace tw::notify

#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tw::base {
namespace {

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_EQ(*ch.Recv(), 3);
  auto end = ch.Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), ErrChanClosed);
}

TEST(Chan, HandOverSendReturnsOnlyOnceTaken) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(7));
    sent = true;
  });
  // The sender is parked until we take the value.
  auto v = ch.Recv();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
}

TEST(Chan, HandOverTrySendReachesAWaitingReceiver) {
  Chan<int> ch(0);
  std::thread receiver([&] { EXPECT_EQ(*ch.Recv(), 9); });
  while (!ch.TrySend(9)) std::this_thread::yield();
  receiver.join();
}

TEST(Chan, BlockedCallsEndWithContextOrClose) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread sender([&, c = ctx] { EXPECT_EQ(ch.Send(1, c), ErrCanceled); });
  std::thread receiver([&, c = ctx] { EXPECT_EQ(Chan<int>(0).Recv(c).error(), ErrCanceled); });
  cancel();
  sender.join();
  receiver.join();
  // The cancelled offer was withdrawn: nothing is left to receive.
  EXPECT_FALSE(ch.TryRecv().has_value());

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::thread blocked([&] { EXPECT_EQ(full.Send(2), ErrChanClosed); });
  full.Close();
  blocked.join();
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(4);
  constexpr int kPerProducer = 2000, kProducers = 4;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; i++) ASSERT_FALSE(ch.Send(i));
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; c++) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) sum += *v;
    });
  }
  for (auto& t : threads) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum, long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

// A Waitable that tells when a Select has registered with it, and a case
// on it that is ready once `ready` is set (which wakes nobody).
class Probe : public Waitable {
 public:
  void AddWaker(Waker* w, CaseRole role) override {
    Waitable::AddWaker(w, role);
    registered.count_down();
  }
  Case OnReady() { return Case{this, CaseRole::kNone, this, nullptr, nullptr, &attempt}; }
  std::latch registered{1};
  std::atomic<bool> ready{false};

 private:
  static bool attempt(void* self, void*, void*) { return static_cast<Probe*>(self)->ready.load(); }
};

TEST(Chan, AReceiverWokenForAValueItDoesNotTakeWakesTheNext) {
  // A value wakes one blocked receiver. Here that one (first to block)
  // leaves by another case; the value must still reach the second.
  Chan<int> ch(4);
  // Only ends a wait that was lost (a failure below).
  auto [ctx, cancel] = WithTimeout(Background(), Seconds(30), RealClock());
  Probe first, firstOther, second;
  int firstHit = -1;
  std::thread a([&, c = ctx] {
    firstHit = Select(firstOther.OnReady(), ch.OnRecv(), first.OnReady(), c.OnDone());
  });
  first.registered.wait();
  int got = 0;
  bool ok = false;
  std::thread b([&, c = ctx] { Select(c.OnDone(), ch.OnRecv(&got, &ok), second.OnReady()); });
  second.registered.wait();
  firstOther.ready = true;
  ASSERT_FALSE(ch.Send(7));
  a.join();
  b.join();
  cancel();
  EXPECT_EQ(firstHit, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, 7);
}

TEST(Chan, EveryBlockedReceiverGetsOneOfAsManyValues) {
  // Values sent in a row each wake a different receiver; none is left
  // waiting while a value sits in the buffer.
  for (int round = 0; round < 20; round++) {
    Chan<int> ch(8);
    constexpr int kReceivers = 4;
    std::vector<Probe> probes(kReceivers);
    std::atomic<int> sum{0};
    std::vector<std::thread> rs;
    for (int i = 0; i < kReceivers; i++) {
      rs.emplace_back([&, i] {
        int v = 0;
        bool ok = false;
        Select(ch.OnRecv(&v, &ok), probes[static_cast<size_t>(i)].OnReady());
        if (ok) sum += v;
      });
      probes[static_cast<size_t>(i)].registered.wait();
    }
    for (int i = 1; i <= kReceivers; i++) ASSERT_FALSE(ch.Send(i));
    for (auto& t : rs) t.join();
    EXPECT_EQ(sum, kReceivers * (kReceivers + 1) / 2);
  }
}

TEST(Chan, ASenderWokenForRoomItDoesNotUseWakesTheNext) {
  // Room made in a full buffer wakes one blocked sender. Here that one
  // (first to block) leaves by another case; the room must still reach
  // the second.
  Chan<int> ch(1);
  ASSERT_FALSE(ch.Send(1));
  auto [ctx, cancel] = WithTimeout(Background(), Seconds(30), RealClock());
  Probe first, firstOther, second;
  int firstHit = -1, secondHit = -1;
  int v1 = 2, v2 = 3;
  std::thread a([&, c = ctx] {
    firstHit = Select(firstOther.OnReady(), ch.OnSend(&v1), first.OnReady(), c.OnDone());
  });
  first.registered.wait();
  std::thread b([&, c = ctx] { secondHit = Select(c.OnDone(), ch.OnSend(&v2), second.OnReady()); });
  second.registered.wait();
  firstOther.ready = true;
  EXPECT_EQ(ch.TryRecv(), 1);
  a.join();
  b.join();
  cancel();
  EXPECT_EQ(firstHit, 0);
  EXPECT_EQ(secondHit, 1);
  EXPECT_EQ(ch.TryRecv(), 3);
}

TEST(Chan, EveryBlockedSenderGetsInAsRoomIsMade) {
  // Values taken in a row from a full buffer each let a different blocked
  // sender in; none is left waiting while there is room.
  for (int round = 0; round < 20; round++) {
    Chan<int> ch(2);
    ASSERT_FALSE(ch.Send(0));
    ASSERT_FALSE(ch.Send(0));
    constexpr int kSenders = 4;
    std::vector<Probe> probes(kSenders);
    std::vector<int> values(kSenders);
    std::vector<std::thread> ss;
    for (int i = 0; i < kSenders; i++) {
      ss.emplace_back([&, i] {
        values[static_cast<size_t>(i)] = i + 1;
        Select(ch.OnSend(&values[static_cast<size_t>(i)]),
               probes[static_cast<size_t>(i)].OnReady());
      });
      probes[static_cast<size_t>(i)].registered.wait();
    }
    int sum = 0;
    for (int i = 0; i < kSenders + 2; i++) {
      auto v = ch.Recv();
      ASSERT_TRUE(v);
      sum += *v;
    }
    for (auto& t : ss) t.join();
    EXPECT_EQ(sum, kSenders * (kSenders + 1) / 2);
  }
}

TEST(Select, EarlierReadyCaseWinsAndClosedIsReported) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  int va = 0, vb = 0;
  EXPECT_EQ(Select(a.OnRecv(&va), b.OnRecv(&vb)), 0);
  EXPECT_EQ(va, 1);
  EXPECT_EQ(Select(a.OnRecv(&va), b.OnRecv(&vb)), 1);
  EXPECT_EQ(vb, 2);
  EXPECT_EQ(TrySelect(a.OnRecv(&va), b.OnRecv(&vb)), -1);
  b.Close();
  bool ok = true;
  EXPECT_EQ(Select(a.OnRecv(&va), b.OnRecv(&vb, &ok)), 1);
  EXPECT_FALSE(ok);
}

TEST(Select, WakesOnLaterSendAndOnTimer) {
  FakeClock clock;
  Chan<int> ch(0);
  Timer t = clock.NewTimer(Seconds(5));
  std::thread advancer([&] {
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(Seconds(5));
  });
  int v = 0;
  EXPECT_EQ(Select(ch.OnRecv(&v), t.C().OnRecv()), 1);
  advancer.join();

  std::thread sender([&] { EXPECT_FALSE(ch.Send(3)); });
  EXPECT_EQ(Select(t.C().OnRecv(), ch.OnRecv(&v)), 1);
  EXPECT_EQ(v, 3);
  sender.join();
}

// A hand-over channel that counts the receivers waiting on it.
class watchedChan : public Chan<int> {
 public:
  watchedChan() : Chan<int>(0) {}
  void AddWaker(Waker* w, CaseRole role) override {
    Chan<int>::AddWaker(w, role);
    if (role == CaseRole::kRecv) receivers++;
  }
  void RemoveWaker(Waker* w, CaseRole role) override {
    if (role == CaseRole::kRecv) receivers--;
    Chan<int>::RemoveWaker(w, role);
  }
  std::atomic<int> receivers{0};
};

// TrySend on a hand-over channel succeeds only when the waiting receiver
// takes the value: when the receiver's Select takes its timer instead,
// TrySend reports failure and the value is not left behind for a later
// receiver.
TEST(Chan, HandOverTrySendSucceedsOnlyWhenTaken) {
  FakeClock clock;
  std::mt19937 rng(4);
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    watchedChan ch;
    Timer timer = clock.NewTimer(Seconds(1));
    const int value = 1000 + round;
    int got = 0, hit = -1;
    std::thread receiver([&] { hit = Select(timer.C().OnRecv(), ch.OnRecv(&got)); });
    while (ch.receivers.load() == 0) std::this_thread::yield();
    // Even rounds fire the timer just before the send, odd ones at some
    // point of the exchange.
    bool sent = false;
    if (round % 2 == 0) {
      clock.Advance(Seconds(1));
      sent = ch.TrySend(value);
    } else {
      const int spins = static_cast<int>(rng() % 200);
      std::thread firer([&] {
        for (int i = spins; i > 0; i--) std::this_thread::yield();
        clock.Advance(Seconds(1));
      });
      sent = ch.TrySend(value);
      firer.join();
    }
    receiver.join();
    if (sent) {
      EXPECT_EQ(hit, 1);
      EXPECT_EQ(got, value);
    } else {
      EXPECT_EQ(hit, 0);
    }
    EXPECT_FALSE(ch.TryRecv().has_value());
  }
}

// A send through Select on a hand-over channel completes only when a
// receiver takes the value: when the sender's Select takes another case,
// the value was not handed over, stays with the sender and is never
// received later.
TEST(Select, HandOverSendCompletesOnlyWhenTaken) {
  FakeClock clock;
  std::mt19937 rng(52);
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    watchedChan ch;
    Timer senderTimer = clock.NewTimer(Seconds(1));
    Timer receiverTimer = clock.NewTimer(Seconds(1));
    const int value = 1000 + round;
    int got = 0, receiverHit = -1, senderHit = -1, v = value;
    std::thread receiver(
        [&] { receiverHit = Select(receiverTimer.C().OnRecv(), ch.OnRecv(&got)); });
    // The first rounds send once the receiver waits and both timers have
    // fired; the others send from a thread of their own while the timers
    // fire at some point of the exchange.
    const bool staged = round < 20;
    std::thread sender;
    if (staged) {
      while (ch.receivers.load() == 0) std::this_thread::yield();
      clock.Advance(Seconds(1));
      senderHit = Select(ch.OnSend(&v), senderTimer.C().OnRecv());
    } else {
      sender = std::thread([&] { senderHit = Select(ch.OnSend(&v), senderTimer.C().OnRecv()); });
      for (int i = static_cast<int>(rng() % 200); i > 0; i--) std::this_thread::yield();
      clock.Advance(Seconds(1));
      sender.join();
    }
    receiver.join();
    if (senderHit == 0) {
      EXPECT_EQ(receiverHit, 1);
      EXPECT_EQ(got, value);
    } else {
      EXPECT_EQ(senderHit, 1);
      EXPECT_EQ(receiverHit, 0);
      EXPECT_EQ(v, value);
    }
    EXPECT_FALSE(ch.TryRecv().has_value());
  }
}

}  // namespace
}  // namespace tw::base

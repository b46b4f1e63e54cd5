/*
 * Checks the event kinds, the bus, the queue and the ring. Most bus cases use a fixture whose fake
 * clock the tests advance by hand, so time-outs are exact and cost no real waiting. Where a thread
 * has to block first, BlockUntilPending(1) waits until its timer is running; only then does the
 * test advance the clock or act on the queue. Lost or misplaced events show up in the
 * SubscriptionID sequence.
 */
#include "events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "logger/capture_testing.h"
#include "logger/logger.h"

namespace tw::events {
namespace {

using base::FakeClock;
using base::Milliseconds;
using nlohmann::json;

// The bits and names are written out again here, so a renumbered bit or a misspelt name in the
// code fails the test.
TEST(EventType, NamesAndBits) {
  const std::pair<int32_t, const char*> table[] = {
      {0x1, "Starting"},
      {0x2, "StartupComplete"},
      {0x4, "DeviceDiscovered"},
      {0x8, "DeviceConnected"},
      {0x10, "DeviceDisconnected"},
      {0x20, "DeviceRejected"},
      {0x40, "DevicePaused"},
      {0x80, "DeviceResumed"},
      {0x100, "LocalChangeDetected"},
      {0x200, "RemoteChangeDetected"},
      {0x400, "LocalIndexUpdated"},
      {0x800, "RemoteIndexUpdated"},
      {0x1000, "ItemStarted"},
      {0x2000, "ItemFinished"},
      {0x4000, "StateChanged"},
      {0x8000, "FolderRejected"},
      {0x10000, "ConfigSaved"},
      {0x20000, "DownloadProgress"},
      {0x40000, "RemoteDownloadProgress"},
      {0x80000, "FolderSummary"},
      {0x100000, "FolderCompletion"},
      {0x200000, "FolderErrors"},
      {0x400000, "FolderScanProgress"},
      {0x800000, "FolderPaused"},
      {0x1000000, "FolderResumed"},
      {0x2000000, "ListenAddressesChanged"},
      {0x4000000, "LoginAttempt"},
      {0x8000000, "TrackerDeviceDiscovered"},
      {0x10000000, "TrackerDeviceRemoved"},
  };
  int32_t all = 0;
  for (const auto& [bits, name] : table) {
    EXPECT_EQ(EventType(bits).String(), name);
    EXPECT_EQ(UnmarshalEventType(name), EventType(bits)) << name;
    all |= bits;
  }
  // The table's bits together must be the 29 low ones, 0x1FFFFFFF: a kind missing from the table
  // or from kAllEvents shows here.
  EXPECT_EQ(EventType(all), kAllEvents);
  EXPECT_EQ(kStateChanged.Bits(), 0x4000);
  EXPECT_EQ(kTrackerDeviceRemoved.String(), "TrackerDeviceRemoved");
}

TEST(EventType, OtherValuesReadUnknownAndOtherNamesZero) {
  // Nothing set, two bits, the first bit past the last name, the sign bit, and the full mask.
  for (int32_t bits : {0, 0x3, 0x20000000, int32_t(0x80000000), 0x1FFFFFFF})
    EXPECT_EQ(EventType(bits).String(), "Unknown") << bits;
  for (const char* name : {"statechanged", "Unknown", "", "StateChanged "})
    EXPECT_EQ(UnmarshalEventType(name), EventType(0)) << name;
}

TEST(EventType, UnmarshalJSON) {
  struct Case {
    const char* data;
    bool ok;
    int32_t want;
  } cases[] = {
      {R"("StateChanged")", true, 0x4000}, {R"("nope")", true, 0},         {R"(16384)", false, 0},
      {R"(["StateChanged"])", false, 0},   {R"("StateChanged)", false, 0},
  };
  for (const auto& c : cases) {
    // Starts non-zero, so the 0 wanted for "nope" must really have been written.
    EventType t(0x1);
    base::Error err = t.UnmarshalJSON(c.data);
    // 16384 equals 0x4000 but is a JSON number, so it fails; the last case lacks its closing quote
    // and does not parse.
    EXPECT_EQ(!err, c.ok) << c.data;
    if (c.ok) {
      EXPECT_EQ(t.Bits(), c.want) << c.data;
    }
  }
  EXPECT_EQ(json(kConfigSaved), json("ConfigSaved"));
}

// A bus on a fake clock.
class Bus : public testing::Test {
 protected:
  // Declared before bus, which keeps a reference to it, and so destroyed after it.
  FakeClock clock;
  Logger bus{clock};

  // Takes an event that is already queued. With none there, the test is marked failed and an empty
  // Event comes back, whose Data is null.
  Event poll(const std::shared_ptr<Subscription>& s) {
    auto e = s->Poll(base::Seconds(0));
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : Event{};
  }
};

TEST_F(Bus, EventJSONCarriesItsFiveKeys) {
  auto sub = bus.Subscribe(kAllEvents);
  bus.Log(kStateChanged, json{{"folder", "f1"}, {"to", "idle"}});
  Event e = poll(sub);
  json j = e;
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["globalID"], 1);
  EXPECT_EQ(j["type"], "StateChanged");
  EXPECT_EQ(j["data"], (json{{"folder", "f1"}, {"to", "idle"}}));
  auto t = base::ParseRFC3339(j["time"].get<std::string>());
  ASSERT_TRUE(t);
  // Compares moments, not text: Log turns the time to local, so the zone may differ from the
  // clock's.
  EXPECT_TRUE(t->Equal(clock.Now()));

  bus.Log(kConfigSaved, "text data");
  EXPECT_EQ(json(poll(sub))["data"], "text data");
  EXPECT_TRUE(json(Event{})["data"].is_null());
}

TEST_F(Bus, ConfigSavedIsLoggedWithoutItsData) {
  const json saved = {{"version", 28},
                      {"gui", {{"apiKey", "k3yK3yK3y"}, {"password", "$2a$10$hashhash"}}}};
  auto sub = bus.Subscribe(kAllEvents);
  logger::testing::CapturedText log({"events"});
  bus.Log(kConfigSaved, saved);
  bus.Log(kStateChanged, json{{"folder", "f1"}, {"to", "idle"}});
  const std::string text = log.text();
  // The newline straight after the kind proves that nothing follows it.
  EXPECT_THAT(text, testing::HasSubstr("log 1 ConfigSaved\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("k3yK3yK3y")));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("$2a$10$")));
  EXPECT_THAT(text, testing::HasSubstr(R"(log 2 StateChanged {"folder":"f1","to":"idle"})"));
  // Subscribers still get the whole document.
  EXPECT_EQ(*poll(sub).Data, saved);
}

// Stands in for the filter a component above the bus installs.
json markFiltered(const json& data) { return json{{"filtered", data.size()}}; }

TEST_F(Bus, TheInstalledFilterRewritesOnlyTheDebugLine) {
  auto sub = bus.Subscribe(kAllEvents);
  logger::testing::CapturedText log({"events"});
  SetDebugDataFilter(&markFiltered);
  bus.Log(kStateChanged, json{{"folder", "s3cretText"}, {"to", "idle"}});
  // The filter is global to the process, so it is removed here before it can reach other tests.
  SetDebugDataFilter(nullptr);
  bus.Log(kStateChanged, json{{"folder", "f2"}});
  const std::string text = log.text();
  EXPECT_THAT(text, testing::HasSubstr(R"(log 1 StateChanged {"filtered":2})"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("s3cretText")));
  EXPECT_THAT(text, testing::HasSubstr(R"(log 2 StateChanged {"folder":"f2"})"));
  EXPECT_EQ(*poll(sub).Data, (json{{"folder", "s3cretText"}, {"to", "idle"}}));
}

TEST_F(Bus, ErrorGivesNullOrText) {
  EXPECT_TRUE(Error(base::Error()).is_null());
  EXPECT_EQ(Error(base::NewError("disk full")), "disk full");
}

TEST_F(Bus, GlobalAndSubscriptionIDsStartAtOne) {
  auto early = bus.Subscribe(kAllEvents);
  bus.Log(kStarting, nullptr);
  bus.Log(kStartupComplete, nullptr);
  // Joins after two posts: its first event has GlobalID 3 but SubscriptionID 1.
  auto late = bus.Subscribe(kAllEvents);
  bus.Log(kConfigSaved, nullptr);

  Event first = poll(early);
  EXPECT_EQ(first.GlobalID, 1);
  EXPECT_EQ(first.SubscriptionID, 1);
  Event lateFirst = poll(late);
  EXPECT_EQ(lateFirst.GlobalID, 3);
  EXPECT_EQ(lateFirst.SubscriptionID, 1);
  EXPECT_EQ(lateFirst.Type, kConfigSaved);
}

TEST_F(Bus, MasksChooseTheKinds) {
  auto state = bus.Subscribe(kStateChanged);
  auto items = bus.Subscribe(kItemStarted | kItemFinished);
  bus.Log(kItemStarted, 1);
  bus.Log(kStateChanged, 2);
  bus.Log(kStateChanged | kItemFinished, 3);  // several bits reach every sharer

  Event s1 = poll(state);
  EXPECT_EQ(*s1.Data, 2);
  // Still 1: the ItemStarted post, outside the mask, used up none of its IDs.
  EXPECT_EQ(s1.SubscriptionID, 1);
  Event s2 = poll(state);
  EXPECT_EQ(*s2.Data, 3);
  EXPECT_EQ(s2.Type.String(), "Unknown");
  EXPECT_EQ(state->Poll(base::Seconds(0)).error(), ErrTimeout);

  EXPECT_EQ(*poll(items).Data, 1);
  Event i2 = poll(items);
  EXPECT_EQ(*i2.Data, 3);
  EXPECT_EQ(i2.SubscriptionID, 2);
  EXPECT_EQ(i2.GlobalID, 3);
}

TEST_F(Bus, ASlowSubscriberMissesEventsAfter15msWhileOthersGetThem) {
  auto slow = bus.Subscribe(kAllEvents);
  // Subscribed second, so served second: a wait for slow delays it.
  auto fast = bus.Subscribe(kAllEvents);
  for (int i = 1; i <= 64; i++) bus.Log(kStateChanged, i);
  // Emptied, so the next event finds room here and only slow blocks.
  for (int i = 1; i <= 64; i++) ASSERT_EQ(poll(fast).SubscriptionID, i);

  // The 65th finds the slow queue full: the post waits for the timer.
  std::thread poster([&] { bus.Log(kStateChanged, 65); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // One millisecond short of kSendTimeout, so the post must still be waiting.
  clock.Advance(Milliseconds(14));
  EXPECT_EQ(fast->C().Len(), 0u);  // still held up by the slow subscriber
  clock.Advance(Milliseconds(1));
  poster.join();
  EXPECT_EQ(clock.Pending(), 0u);

  Event f = poll(fast);
  EXPECT_EQ(f.SubscriptionID, 65);
  EXPECT_EQ(*f.Data, 65);

  for (int i = 1; i <= 64; i++) ASSERT_EQ(poll(slow).SubscriptionID, i);
  EXPECT_EQ(slow->Poll(base::Seconds(0)).error(), ErrTimeout);
  bus.Log(kStateChanged, 66);
  Event s = poll(slow);
  EXPECT_EQ(s.SubscriptionID, 66);  // 65 was lost: a gap in the IDs
  EXPECT_EQ(s.GlobalID, 66);
}

TEST_F(Bus, AReaderThatTakesTheEventInTimeGetsIt) {
  auto sub = bus.Subscribe(kAllEvents);
  for (int i = 1; i <= 64; i++) bus.Log(kStateChanged, i);
  std::thread poster([&] { bus.Log(kStateChanged, 65); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(poll(sub).SubscriptionID, 1);  // makes room before the timer fires
  poster.join();
  // Without a gap up to 65: the waiting post went through once event 1 had left the queue.
  for (int i = 2; i <= 65; i++) ASSERT_EQ(poll(sub).SubscriptionID, i);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Bus, PollWaitsForTheTimeOut) {
  auto sub = bus.Subscribe(kAllEvents);
  base::Result<Event> got;
  std::thread poller([&] { got = sub->Poll(base::Seconds(2)); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(base::Seconds(2));
  poller.join();
  EXPECT_EQ(got.error(), ErrTimeout);

  // The same timer serves again. An expiry left over from the first poll would end this one with
  // ErrTimeout at once.
  std::thread poller2([&] { got = sub->Poll(base::Seconds(2)); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // Arrives while the poller is blocked, with the fake clock standing still, so the event alone
  // ends the wait.
  bus.Log(kConfigSaved, "x");
  poller2.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->Data, "x");
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Bus, PollAfterUnsubscribeDrainsThenReportsClosedAtOnce) {
  auto sub = bus.Subscribe(kAllEvents);
  auto empty = bus.Subscribe(kConfigSaved);
  bus.Log(kStarting, nullptr);
  bus.Unsubscribe(sub);
  bus.Unsubscribe(empty);
  bus.Log(kStartupComplete, nullptr);  // reaches nobody

  // Nobody advances the clock, so a Poll that waited out its hour would hang the test.
  EXPECT_EQ(empty->Poll(base::Hours(1)).error(), ErrClosed);
  EXPECT_EQ(sub->Poll(base::Hours(1))->Type, kStarting);
  EXPECT_EQ(sub->Poll(base::Hours(1)).error(), ErrClosed);
  EXPECT_TRUE(sub->C().Closed());
}

TEST_F(Bus, UnsubscribeKeepsTheOthersSequences) {
  auto a = bus.Subscribe(kAllEvents);
  auto b = bus.Subscribe(kAllEvents);
  auto c = bus.Subscribe(kStateChanged);
  bus.Log(kStateChanged, nullptr);
  bus.Log(kConfigSaved, nullptr);
  bus.Unsubscribe(a);  // c moves into a's place
  bus.Log(kStateChanged, nullptr);
  poll(b);
  poll(b);
  EXPECT_EQ(poll(b).SubscriptionID, 3);
  poll(c);
  // c has had one event before, so its next ID is 2. Had its count not moved along with it, it
  // would go on from a's count and get 3.
  EXPECT_EQ(poll(c).SubscriptionID, 2);
}

TEST_F(Bus, UnsubscribingTwiceIsABug) {
  auto a = bus.Subscribe(kAllEvents);
  bus.Unsubscribe(a);
  // EXPECT_DEATH runs the call in a child process, so the test itself survives it.
  EXPECT_DEATH(bus.Unsubscribe(a), "bug: unsubscribe of a closed subscription");
}

TEST_F(Bus, BufferedSubscriptionKeepsTheNewestEvents) {
  auto sub = bus.Subscribe(kAllEvents);
  // Room for 3 events, so 1 and 2 are overwritten by 4 and 5.
  auto buf = NewBufferedSubscription(sub, 3);
  for (int i = 1; i <= 5; i++) bus.Log(kStateChanged, i);

  // Waits (on the filling thread, not on the clock) until event 5 is in.
  auto newest = buf->Since(4, {}, base::Hours(1));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].SubscriptionID, 5);

  std::vector<int64_t> ids;
  for (const Event& e : buf->Since(0, {}, base::Hours(1))) ids.push_back(e.SubscriptionID);
  EXPECT_THAT(ids, testing::ElementsAre(3, 4, 5));

  // The given list is kept in front.
  Event mark;
  mark.SubscriptionID = 99;
  auto withMark = buf->Since(3, {mark}, base::Hours(1));
  // The mark plus events 4 and 5. The mark's 99 is not compared with id.
  ASSERT_EQ(withMark.size(), 3u);
  EXPECT_EQ(withMark[0].SubscriptionID, 99);
  EXPECT_EQ(withMark[1].SubscriptionID, 4);
}

TEST_F(Bus, BufferedSubscriptionHoldsEveryEventOnceItIsPosted) {
  auto sub = bus.Subscribe(kAllEvents);
  bus.Log(kStateChanged, 0);  // queued before the buffer exists
  // 200 places hold the 3 * 64 = 192 events posted before the check, so nothing is overwritten and
  // a gap would mean a loss.
  auto buf = NewBufferedSubscription(sub, 200);
  // More than the subscription's queue holds, posted without a pause.
  const int n = 3 * static_cast<int>(Subscription::kQueueSize);
  for (int i = 1; i < n; i++) bus.Log(kStateChanged, i);

  // ID -1 never waits: what the ring holds as the last post returned.
  auto got = buf->Since(-1, {}, base::Hours(1));
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(got[i].SubscriptionID, i + 1);
    EXPECT_EQ(*got[i].Data, i);
  }
  // Destroyed while still subscribed: later events queue on the
  // subscription again, for whoever polls it.
  buf.reset();
  bus.Log(kStateChanged, "after");
  // Arrives through the queue, which shows that the destroyed ring was detached from the
  // subscription.
  EXPECT_EQ(*poll(sub).Data, "after");
}

TEST_F(Bus, SinceWaitsForTheTimeOutOrTheNextEvent) {
  auto sub = bus.Subscribe(kAllEvents);
  auto buf = NewBufferedSubscription(sub, 10);
  Event mark;
  mark.SubscriptionID = 42;

  std::vector<Event> got;
  // The ring is empty, so cur_ is 0 and id 0 has to wait.
  std::thread waiter([&] { got = buf->Since(0, {mark}, base::Seconds(60)); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(base::Seconds(60));
  waiter.join();
  ASSERT_EQ(got.size(), 1u);  // unchanged
  EXPECT_EQ(got[0].SubscriptionID, 42);

  std::thread waiter2([&] { got = buf->Since(0, {}, base::Seconds(60)); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // Goes straight into the ring, whose broadcast wakes the waiter without the clock moving.
  bus.Log(kLocalIndexUpdated, "new");
  waiter2.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].Data, "new");
  EXPECT_EQ(clock.Pending(), 0u);  // the waiter's timer was stopped
}

TEST_F(Bus, SinceANegativeIDGivesNoEmptyPlaces) {
  auto sub = bus.Subscribe(kAllEvents);
  auto buf = NewBufferedSubscription(sub, 3);
  bus.Log(kStateChanged, 1);
  ASSERT_EQ(buf->Since(0, {}, base::Hours(1)).size(), 1u);
  // Two of the three places were never written and hold ID 0, which is greater than -1; only the
  // check for a positive ID keeps them out.
  auto got = buf->Since(-1, {}, base::Hours(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SubscriptionID, 1);
}

TEST_F(Bus, BufferKeepsItsEventsAfterUnsubscribe) {
  auto sub = bus.Subscribe(kAllEvents);
  auto buf = NewBufferedSubscription(sub, 4);
  bus.Log(kStateChanged, 1);
  bus.Log(kStateChanged, 2);
  ASSERT_EQ(buf->Since(1, {}, base::Hours(1)).size(), 1u);
  bus.Unsubscribe(sub);
  // The ring holds its own copies, so closing the queue takes nothing from it.
  EXPECT_EQ(buf->Since(0, {}, base::Hours(1)).size(), 2u);
}

TEST(Default, IsOneProcessWideBus) {
  EXPECT_EQ(&Default(), &Default());
  // A mask of one kind keeps out whatever else may be posted on the shared bus.
  auto sub = Default().Subscribe(kLoginAttempt);
  Default().Log(kLoginAttempt, json{{"username", "u"}, {"success", false}});
  // Default() runs on the real clock, but the event is already queued, so the 5 seconds are not
  // waited for.
  auto e = sub->Poll(base::Seconds(5));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e->Data)["username"], "u");
  // The bus outlives this test. A subscription left behind would fill up, and then hold up later
  // LoginAttempt posts for 15 ms each.
  Default().Unsubscribe(sub);
}

}  // namespace
}  // namespace tw::events

/*
 * Tests the emitter from outside on a fake clock: when it ticks, which event it posts and which
 * messages reach each subscribed connection. The fixture serves an emitter on a thread of its own,
 * while the test thread registers fake puller states, subscribes recording connections and moves
 * the clock. A typical step changes a state, advances to the deadline, waits until the tick has
 * finished and the outboxes are empty, then reads the bus and the connections. That waiting keeps
 * the two threads in step. Tests with a blocked connection cannot wait for empty outboxes and wait
 * on the connections instead.
 */
#include "model/progressemitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "foldersecret/secret.h"
#include "logger/logger.h"
#include "model/progress_testing.h"

namespace tw::model {
namespace {

using namespace progresstest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Only the first byte varies, so different arguments give different devices and the same argument
// gives the same device again, as the reconnect tests need.
protocol::DeviceID idOf(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  return protocol::DeviceID(b);
}

const protocol::DeviceID kMe = idOf(0x10);

// Collects the lines the process logger writes while it lives, with the
// model's debug lines on.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this and may run on the emitter's threads as well as the test's, hence
    // the mutex around the lines.
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard g(mu_);
      lines_.emplace_back(s);
    });
    logger::DefaultLogger().SetDebug("model", true);
  }
  // The logger is shared by the whole process, so both settings are undone here; a callback left
  // behind would write into a destroyed object.
  ~LogCapture() {
    logger::DefaultLogger().SetDebug("model", false);
    logger::DefaultLogger().SetOutput({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Returns a copy, so a test can match against it, or remember its size as an offset, while other
  // threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ProgressEmitterTest : public ::testing::Test {
 protected:
  // Stop has to come first: assigning an empty jthread joins the old one, and Serve does not look
  // at the jthread's stop token, so the join alone would wait forever. The null check also covers
  // a test that has already torn its emitter down itself.
  void TearDown() override {
    if (pe_) pe_->Stop();
    serve_ = {};
  }

  // Makes the emitter for these options and serves it.
  void start(int intervalS = 5, int minBlocks = 10) {
    config::Configuration c = config::New(kMe);
    c.Options.ProgressUpdateIntervalS = intervalS;
    c.Options.TempIndexMinBlocks = minBlocks;
    // The configuration runs on the real clock, which leaves the emitter's timer as the only one
    // on the fake clock; timerArmed counts on that.
    cfg_ = config::Wrap("", c, bus_, base::RealClock());
    pe_ = NewProgressEmitter(*cfg_, clock_, bus_);
    serve_ = std::jthread([this] { (void)pe_->Serve({}); });
  }

  // Advances the clock by d, which must bring a tick, and waits for it and
  // for the messages it sends.
  void tickAfter(base::Duration d, bool waitSends = true) {
    // Read before the clock moves. Read afterwards, the count could already include the new tick,
    // and the wait would be for one more that is not coming.
    uint64_t n = pe_->ticksForTest();
    clock_.Advance(d);
    ASSERT_TRUE(pe_->waitTicksForTest(n + 1));
    // The tick fills the outboxes before it raises its count, so this wait cannot succeed early on
    // outboxes that are still to be filled. A connection on Hold keeps its outbox occupied, so
    // those tests pass false.
    if (waitSends) {
      ASSERT_TRUE(pe_->waitSendsIdleForTest());
    }
  }
  // The first tick, 1 ms after construction.
  void firstTick() { tickAfter(base::Milliseconds(1)); }
  // True when the emitter's timer is armed (it is the fake clock's only timer).
  bool timerArmed() { return clock_.Pending() == 1; }

  // The first registration into an empty registry also restarts the timer, so the next tick is due
  // one full interval from here, even if the first tick is still outstanding.
  std::shared_ptr<fakePullerState> reg(const std::string& folder, protocol::FileInfo file) {
    auto s = std::make_shared<fakePullerState>(folder, std::move(file), clock_.Now());
    pe_->Register(s);
    return s;
  }
  std::shared_ptr<recordingConnection> conn(protocol::DeviceID id,
                                            const std::vector<std::string>& folders) {
    auto c = std::make_shared<recordingConnection>(id);
    pe_->temporaryIndexSubscribe(c, folders);
    return c;
  }
  // The next posted "DownloadProgress" event's data, or null when none waits.
  nlohmann::json nextEvent() {
    // Does not block. A null result means no event was posted, while an empty object is a posted
    // event about an empty registry; the tests tell the two apart.
    auto ev = sub_->C().TryRecv();
    if (!ev) return nullptr;
    return *ev->Data;
  }

  // Members are destroyed in reverse order, so the emitter goes before the clock and the bus it
  // only borrows.
  base::FakeClock clock_;
  events::Logger bus_{base::RealClock()};
  std::shared_ptr<events::Subscription> sub_ = bus_.Subscribe(events::kDownloadProgress);
  std::unique_ptr<config::Wrapper> cfg_;
  std::shared_ptr<ProgressEmitter> pe_;
  std::jthread serve_;
};

TEST_F(ProgressEmitterTest, IntervalFollowsTheOption) {
  struct row {
    int intervalS;
    base::Duration want;
  };
  // An option of 0 is raised to the minimum of 1 s; the other two are taken as they are.
  for (const row& r :
       {row{5, base::Seconds(5)}, row{0, base::Seconds(1)}, row{2, base::Seconds(2)}}) {
    SCOPED_TRACE(r.intervalS);
    start(r.intervalS);
    firstTick();
    reg("f1", fileOfBlocks("a", 1));
    // The first round measures the deadline set by Register, the later ones the deadline each tick
    // sets for the next.
    for (int i = 0; i < 3; i++) {
      clock_.Advance(r.want - base::kNanosecond);
      EXPECT_TRUE(timerArmed());  // not fired yet
      tickAfter(base::kNanosecond);
    }
    // The file is still registered, so the old emitter's timer is armed again at this point. The
    // emitter has to go before the next row, where a second pending timer would make timerArmed
    // false.
    TearDown();
    pe_.reset();
    cfg_.reset();
  }
}

TEST_F(ProgressEmitterTest, CommitTakesIntervalAndThresholdAndKeepsTheRunningDeadline) {
  LogCapture log;
  start(5, 10);
  firstTick();
  // With 4 blocks the file is below the threshold of 10, so it can be announced only once the new
  // threshold of 3 applies.
  auto s = reg("f1", fileOfBlocks("a", 4));
  auto c = conn(idOf(1), {"f1"});
  s->AddAvailable({0}, clock_.Now());

  clock_.Advance(base::Seconds(1));
  auto opts = cfg_->Options();
  opts.ProgressUpdateIntervalS = 10;
  opts.TempIndexMinBlocks = 3;
  auto res = cfg_->SetOptions(opts);
  ASSERT_FALSE(res.err);
  // Waits for the change to be delivered, so that the log and the next tick are checked against
  // the new options.
  res.waiter.Wait();
  EXPECT_THAT(log.lines(), Contains(HasSubstr("progress emitter: updated interval 10s")));

  // The timer set at registration still fires 5 s after it.
  tickAfter(base::Seconds(4));
  // 4 blocks are now more than the threshold.
  EXPECT_THAT(c->Take(), ElementsAre("f1: APPEND a v1 [0]"));
  // From here on ticks come every 10 s.
  clock_.Advance(base::Seconds(10) - base::kNanosecond);
  EXPECT_TRUE(timerArmed());
  tickAfter(base::kNanosecond);

  // True means the change needs no restart; the error returned by VerifyConfiguration tests false
  // when the configuration is accepted.
  EXPECT_TRUE(pe_->CommitConfiguration(cfg_->RawCopy(), cfg_->RawCopy()));
  EXPECT_FALSE(pe_->VerifyConfiguration(cfg_->RawCopy(), cfg_->RawCopy()));
  EXPECT_THAT(pe_->String(), StartsWith("ProgressEmitter@0x"));
}

TEST_F(ProgressEmitterTest, TimerRunsOnlyWhilePullsAreRegistered) {
  LogCapture log;
  start();
  firstTick();
  // The first tick finds nothing to publish and leaves the timer idle.
  EXPECT_TRUE(nextEvent().is_null());
  // Neither the count (0) nor the newest progress time differs from what Serve starts with, so the
  // tick publishes nothing.
  EXPECT_THAT(log.lines(), Contains(HasSubstr("progress emitter: nothing new")));
  EXPECT_FALSE(timerArmed());

  // Registering into the empty registry starts it.
  auto s = reg("f1", fileOfBlocks("a", 1));
  EXPECT_TRUE(timerArmed());
  tickAfter(base::Seconds(5));
  EXPECT_FALSE(nextEvent().is_null());
  // A tick sets the timer again whenever something is registered, whether or not it had anything
  // to publish.
  EXPECT_TRUE(timerArmed());

  // Nothing changed: no event.
  size_t lines = log.lines().size();
  tickAfter(base::Seconds(5));
  EXPECT_TRUE(nextEvent().is_null());
  auto after = log.lines();
  // Looks only at lines written since the offset was taken, because the first tick already logged
  // the same words.
  EXPECT_THAT(std::vector<std::string>(after.begin() + static_cast<ptrdiff_t>(lines), after.end()),
              Contains(HasSubstr("progress emitter: nothing new")));

  // After the last deregistration one empty event, then the timer idles.
  pe_->Deregister(*s);
  tickAfter(base::Seconds(5));
  // The count went from 1 to 0, which is a change worth an event even though no progress time
  // moved; with nothing registered the timer is not set again.
  EXPECT_EQ(nextEvent(), nlohmann::json::object());
  EXPECT_FALSE(timerArmed());
  EXPECT_TRUE(nextEvent().is_null());
}

TEST_F(ProgressEmitterTest, EventMapsFolderToFileToProgress) {
  start();
  firstTick();
  auto a1 = reg("f1", fileOfBlocks("a", 2));
  auto a2 = reg("f2", fileOfBlocks("a", 3));
  // Positional, in the order of the keys expected below: 3 blocks in total, of which 1 reused, 1
  // copied from the origin and 1 pulled, then 2 blocks of 131072 bytes done (262144) out of 3
  // (393216).
  pullerProgress p{3, 1, 1, 0, 0, 1, 0, 131072 * 2, 131072 * 3};
  a2->SetProgress(p, clock_.Now());
  tickAfter(base::Seconds(5));

  nlohmann::json ev = nextEvent();
  ASSERT_TRUE(ev.is_object()) << ev.dump();
  // Checked before any lookup, since indexing a non-const JSON object adds a missing key.
  EXPECT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev["f1"]["a"], nlohmann::json(pullerProgress{}));
  EXPECT_EQ(ev["f2"]["a"], (nlohmann::json{{"total", 3},
                                           {"reused", 1},
                                           {"copiedFromOrigin", 1},
                                           {"copiedFromOriginShifted", 0},
                                           {"copiedFromElsewhere", 0},
                                           {"pulled", 1},
                                           {"pulling", 0},
                                           {"bytesDone", 262144},
                                           {"bytesTotal", 393216}}));
  pe_->Deregister(*a1);
  pe_->Deregister(*a2);
  tickAfter(base::Seconds(5));
  EXPECT_EQ(nextEvent(), nlohmann::json::object());
}

TEST_F(ProgressEmitterTest, BytesCompletedAddsUpOneFolder) {
  // No tick is needed here: BytesCompleted reads the registry directly.
  start();
  pullerProgress p;
  p.BytesDone = 100;
  reg("f1", fileOfBlocks("a", 1))->SetProgress(p, clock_.Now());
  p.BytesDone = 20;
  reg("f1", fileOfBlocks("b", 1))->SetProgress(p, clock_.Now());
  p.BytesDone = 4000;
  reg("f2", fileOfBlocks("a", 1))->SetProgress(p, clock_.Now());
  // 100 + 20; the file named a in f2 must not be counted in. An unknown folder gives 0.
  EXPECT_EQ(pe_->BytesCompleted("f1"), 120);
  EXPECT_EQ(pe_->BytesCompleted("f2"), 4000);
  EXPECT_EQ(pe_->BytesCompleted("f3"), 0);
}

// One story over successive ticks. Device 1 follows f1 through connection
// A (later A2), device 2 follows f1 through B, subscribed twice, and the
// secret folder through B as well.
TEST_F(ProgressEmitterTest, DeviceMessagesOverSuccessiveTicks) {
  start(5, 10);
  firstTick();
  const std::string secret = foldersecret::NewSecretKey()->String();
  const std::string hash = foldersecret::FromString(secret).value()->Hash();
  ASSERT_EQ(hash.size(), 64u);

  auto a = conn(idOf(1), {"f1"});
  auto b = conn(idOf(2), {"f1", secret});
  pe_->temporaryIndexSubscribe(b, {"f1"});
  // Declared outside the steps because the lambdas capture by reference: later steps work on the
  // states and the connection that earlier ones assigned.
  std::shared_ptr<recordingConnection> a2;
  std::shared_ptr<fakePullerState> big, ten, keep, sec;
  auto now = [&] { return clock_.Now(); };

  // The lists are what each connection must receive in that step; toA2 stays empty until the last
  // step, where A2 first exists.
  struct step {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> toA, toB, toA2;
  };
  const std::vector<step> steps = {
      {"nothing is sent before the first block, small files, directories or links",
       [&] {
         big = reg("f1", fileOfBlocks("big", 11));
         // Exactly 10 blocks is not enough, as a file needs more than the threshold; big has 11.
         ten = reg("f1", fileOfBlocks("ten", 10));
         ten->AddAvailable({0, 1}, now());
         reg("f1", fileOfBlocks("dir", 11, 1, protocol::FileInfoTypeDirectory))
             ->AddAvailable({0}, now());
         reg("f1", fileOfBlocks("link", 11, 1, protocol::FileInfoTypeSymlink))
             ->AddAvailable({0}, now());
         reg("f1", fileOfBlocks("flink", 11, 1, protocol::FileInfoTypeDeprecatedSymlinkFile))
             ->AddAvailable({0}, now());
       },
       {},
       {}},
      {"the first blocks",
       [&] {
         big->AddAvailable({0, 1}, now());
       },
       {"f1: APPEND big v1 [0 1]"},
       {"f1: APPEND big v1 [0 1]"}},
      {"only what was added since",
       [&] { big->AddAvailable({2}, now()); },
       {"f1: APPEND big v1 [2]"},
       {"f1: APPEND big v1 [2]"}},
      {"progress elsewhere tells nothing new", [&] { ten->AddAvailable({2}, now()); }, {}, {}},
      {"a new version forgets the old one and appends, even with no blocks",
       [&] {
         // One state leaves and one enters between two ticks, so the count stays the same. It is
         // the later progress time of the new state that makes the tick publish.
         pe_->Deregister(*big);
         big = reg("f1", fileOfBlocks("big", 12, 2));
       },
       {"f1: FORGET big v1", "f1: APPEND big v2 []"},
       {"f1: FORGET big v1", "f1: APPEND big v2 []"}},
      {"blocks of the new version",
       [&] { big->AddAvailable({5}, now()); },
       {"f1: APPEND big v2 [5]"},
       {"f1: APPEND big v2 [5]"}},
      {"a new pull of the same version starts over",
       [&] {
         pe_->Deregister(*big);
         big = reg("f1", fileOfBlocks("big", 12, 2));
       },
       {"f1: FORGET big v2", "f1: APPEND big v2 []"},
       {"f1: FORGET big v2", "f1: APPEND big v2 []"}},
      {"a secret folder goes by its hash",
       [&] {
         keep = reg("f1", fileOfBlocks("keep", 11));
         keep->AddAvailable({0}, now());
         // B's folders are queued in the sorted order of folder IDs, and the secret sorts before
         // f1, hence the order of B's two messages. A does not follow this folder and hears only
         // about keep.
         sec = reg(secret, fileOfBlocks("s", 11));
         sec->AddAvailable({3}, now());
       },
       {"f1: APPEND keep v1 [0]"},
       {hash + ": APPEND s v1 [3]", "f1: APPEND keep v1 [0]"}},
      {"an ended pull is forgotten",
       [&] { pe_->Deregister(*big); },
       {"f1: FORGET big v2"},
       {"f1: FORGET big v2"}},
      {"a device without a subscribed connection gets nothing, not even FORGET",
       [&] {
         pe_->temporaryIndexUnsubscribe(*a);
         // Gives the tick something to publish, so that A's silence comes from the unsubscription
         // and not from an idle tick.
         keep->AddAvailable({1}, now());
       },
       {},
       {"f1: APPEND keep v1 [1]"}},
      {"its next connection is told everything again",
       [&] {
         a2 = conn(idOf(1), {"f1"});
         // Needed for A2 to be told anything: a subscription changes neither the count nor the
         // newest progress time, so without the new block the tick would send nothing.
         keep->AddAvailable({2}, now());
       },
       {},
       {"f1: APPEND keep v1 [2]"},
       {"f1: APPEND keep v1 [0 1 2]"}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    tickAfter(base::Seconds(5));
    // Still checked after A has unsubscribed, to show that nothing more reaches it.
    EXPECT_EQ(a->Take(), s.toA);
    EXPECT_EQ(b->Take(), s.toB);
    if (a2) {
      EXPECT_EQ(a2->Take(), s.toA2);
    }
  }
}

TEST_F(ProgressEmitterTest, ResubscribingKeepsOneEntryPerFolder) {
  start();
  firstTick();
  auto c = conn(idOf(1), {"f1", "f2"});
  // A peer may send cluster configurations without end.
  for (int i = 0; i < 1000; i++) pe_->temporaryIndexSubscribe(c, {"f1", "f2"});
  auto s = reg("f1", fileOfBlocks("a", 11));
  s->AddAvailable({0}, clock_.Now());
  int before = c->IDCalls();
  tickAfter(base::Seconds(5));
  // A tick asks for the ID once per folder entry of a connection: 2 for f1 and f2. If every
  // repeated call had added entries, it would be 2002.
  EXPECT_EQ(c->IDCalls() - before, 2);
  EXPECT_THAT(c->Take(), ElementsAre("f1: APPEND a v1 [0]"));
}

TEST_F(ProgressEmitterTest, ReconnectBetweenTicksIsToldEverythingAgain) {
  start();
  firstTick();
  auto s = reg("f1", fileOfBlocks("a", 11));
  auto a = conn(idOf(1), {"f1"});
  s->AddAvailable({0, 1}, clock_.Now());
  tickAfter(base::Seconds(5));
  EXPECT_THAT(a->Take(), ElementsAre("f1: APPEND a v1 [0 1]"));

  // The peer's download state starts empty with the new connection.
  pe_->temporaryIndexUnsubscribe(*a);
  auto a2 = conn(idOf(1), {"f1"});
  s->AddAvailable({2}, clock_.Now());
  tickAfter(base::Seconds(5));
  EXPECT_THAT(a2->Take(), ElementsAre("f1: APPEND a v1 [0 1 2]"));
  EXPECT_THAT(a->Take(), IsEmpty());
}

TEST_F(ProgressEmitterTest, AHungConnectionDelaysNeitherTicksNorOtherDevices) {
  start();
  firstTick();
  auto hung = conn(idOf(1), {"f1"});
  auto other = conn(idOf(2), {"f1"});
  hung->Hold();
  auto s = reg("f1", fileOfBlocks("a", 11));
  s->AddAvailable({0}, clock_.Now());
  tickAfter(base::Seconds(5), false);
  // The first message is now made and fixed at [0]. Adding block 1 any earlier could merge both
  // blocks into one message.
  ASSERT_TRUE(hung->WaitEntered(1));
  ASSERT_TRUE(other->WaitMessages(1));

  s->AddAvailable({1}, clock_.Now());
  tickAfter(base::Seconds(5), false);
  ASSERT_TRUE(other->WaitMessages(2));
  EXPECT_THAT(other->Take(), ElementsAre("f1: APPEND a v1 [0]", "f1: APPEND a v1 [1]"));

  // Once it takes them, the hung connection gets its messages in order.
  hung->Release();
  ASSERT_TRUE(pe_->waitSendsIdleForTest());
  EXPECT_THAT(hung->Take(), ElementsAre("f1: APPEND a v1 [0]", "f1: APPEND a v1 [1]"));
}

// A peer that stops reading holds one pending update per folder, whatever
// the number of ticks: the newest state replaces what waited, so memory
// stays bounded and the peer still ends up told exactly what changed.
TEST_F(ProgressEmitterTest, AStalledConnectionKeepsOnlyTheNewestUpdatePerFolder) {
  start();
  firstTick();
  auto hung = conn(idOf(1), {"f1"});
  hung->Hold();
  auto a = reg("f1", fileOfBlocks("a", 60));
  a->AddAvailable({0}, clock_.Now());
  tickAfter(base::Seconds(5), false);
  // The hand-over has begun, so its update is settled and the outbox is empty again; everything
  // after this collects in one waiting entry.
  ASSERT_TRUE(hung->WaitEntered(1));

  for (int32_t i = 1; i < 50; i++) {
    a->AddAvailable({i}, clock_.Now());
    tickAfter(base::Seconds(5), false);
  }
  // The pull ends and another starts while f1 still waits, so blocks 1 to 49 are never announced:
  // by the time the update is made, a is gone.
  pe_->Deregister(*a);
  reg("f1", fileOfBlocks("b", 11))->AddAvailable({0}, clock_.Now());
  tickAfter(base::Seconds(5), false);

  hung->Release();
  ASSERT_TRUE(pe_->waitSendsIdleForTest());
  // The held message and one more for the 50 ticks since: f1 waited once, and its update, b's
  // APPEND and a's FORGET together, was made only after the release.
  EXPECT_EQ(hung->Messages(), 2);
  EXPECT_THAT(hung->Take(),
              ElementsAre("f1: APPEND a v1 [0]", "f1: APPEND b v1 [0]", "f1: FORGET a v1"));
}

TEST_F(ProgressEmitterTest, SendsBeyondThePoolWaitAndAreNotLost) {
  start();
  firstTick();
  // Every send thread hangs, the queue fills, and then some.
  const size_t kHung = ProgressEmitter::kSendWorkers;
  // With 4 threads and 64 queue places, 71 connections leave at least 3 whose send task finds no
  // room, so they have to be taken over from starved_.
  const size_t kWaiting = ProgressEmitter::kSendQueue + 3;
  std::vector<std::shared_ptr<recordingConnection>> conns;
  for (size_t i = 0; i < kHung + kWaiting; i++) {
    // The IDs run from 1 to 71, which fits the byte, and each connection is a device with a
    // download state of its own.
    conns.push_back(conn(idOf(static_cast<uint8_t>(i + 1)), {"f1"}));
    if (i < kHung) conns.back()->Hold();
  }
  auto s = reg("f1", fileOfBlocks("a", 11));
  s->AddAvailable({0}, clock_.Now());
  tickAfter(base::Seconds(5), false);
  for (size_t i = 0; i < kHung; i++) ASSERT_TRUE(conns[i]->WaitEntered(1)) << i;
  // No thread is free for the others.
  EXPECT_FALSE(conns[kHung]->WaitMessages(1, base::Milliseconds(20)));

  for (size_t i = 0; i < kHung; i++) conns[i]->Release();
  // A starved connection keeps its outbox until a send task takes it over, so empty outboxes prove
  // that those were served too.
  ASSERT_TRUE(pe_->waitSendsIdleForTest());
  for (size_t i = 0; i < conns.size(); i++) {
    // Exactly one message each: none lost on the way through starved_, none sent twice.
    EXPECT_THAT(conns[i]->Take(), ElementsAre("f1: APPEND a v1 [0]")) << i;
  }
}

TEST_F(ProgressEmitterTest, LogLinesNameASecretFolderByItsHash) {
  LogCapture log;
  start();
  firstTick();
  const std::string secret = foldersecret::NewSecretKey()->String();
  const std::string hash = foldersecret::FromString(secret).value()->Hash();
  auto c = conn(idOf(1), {secret});
  auto s = reg(secret, fileOfBlocks("a", 11));
  s->AddAvailable({0}, clock_.Now());
  (void)pe_->BytesCompleted(secret);
  tickAfter(base::Seconds(5));
  pe_->Deregister(*s);
  tickAfter(base::Seconds(5));
  EXPECT_THAT(c->Take(), ElementsAre(hash + ": APPEND a v1 [0]", hash + ": FORGET a v1"));

  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("progress emitter: registering " + hash + " a")));
  EXPECT_THAT(lines, Contains(HasSubstr("progress emitter: deregistering " + hash + " a")));
  // One available block of the fake counts as 131072 bytes done.
  EXPECT_THAT(lines,
              Contains(HasSubstr("progress emitter: bytes completed for " + hash + ": 131072")));
  // The event itself is keyed by the local folder ID; only the copy made for the log uses the
  // hash.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("progress emitter: emitting"), HasSubstr(hash))));
  // Checks all captured lines, not only those matched above, so a new debug line that prints the
  // raw folder ID fails here.
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(secret)));
}

// Built without the fixture, which would serve the emitter at once. The clock is not moved, so no
// tick competes with the stop.
TEST(ProgressEmitter, StopWithoutServeReturnsAndServeAfterStopEndsAtOnce) {
  base::FakeClock clock;
  events::Logger bus{base::RealClock()};
  auto cfg = config::Wrap("", config::New(kMe), bus, base::RealClock());
  auto pe = NewProgressEmitter(*cfg, clock, bus);
  pe->Stop();
  // The stop stays raised after Stop has returned, so a later Serve leaves its loop straight away
  // and reports no error.
  EXPECT_FALSE(pe->Serve({}));
  // Registration and sizes work without the loop.
  auto s = std::make_shared<fakePullerState>("f1", fileOfBlocks("a", 1), clock.Now());
  pullerProgress p;
  p.BytesDone = 7;
  s->SetProgress(p, clock.Now());
  pe->Register(s);
  EXPECT_EQ(pe->BytesCompleted("f1"), 7);
}

}  // namespace
}  // namespace tw::model

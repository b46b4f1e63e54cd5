// The puller: the pending-bytes limit, the choice of sources, the failures
// that end a block, a file failed while its blocks wait, and a folder
// stopped while a peer never answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/timescale_testing.h"
#include "model/bytesemaphore.h"
#include "model/pullpipeline_testing.h"
#include "protocol/bufferpool.h"
#include "sha256/sha256.h"

namespace tw::model {
namespace {

using fs::testutil::FaultOp;
using testing::Bytes;
using testing::dev;
using testing::kBlock;
using testing::kInjected;
using testing::randomBytes;

const protocol::DeviceID kA = dev(0xa1), kB = dev(0xb2), kC = dev(0xc3);

// Waits in real time, at most 10 s (stretched by TW_TIME_SCALE), for a
// condition other threads bring about; false on time-out, so a broken test
// fails instead of hanging.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10 * base::testing::TimeScale());
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A peer that holds every request until released (or until the
// requester's context ends), counting what is in flight.
class slowPeer {
 public:
  struct Asked {
    protocol::DeviceID device;
    bool fromTemporary;
    bool operator==(const Asked&) const = default;
  };
  // What a device answers once released; the block's bytes by default.
  std::function<base::Result<Bytes>(const Asked&)> answer;

  base::Result<Bytes> Request(const base::Context& ctx, const protocol::DeviceID& d, int32_t size,
                              bool fromTemporary) {
    // Registered before the lock: a context already done runs it at once.
    const uint64_t cb = ctx.AddCallback([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    asked_.push_back({d, fromTemporary});
    inFlight_++;
    bytes_ += size;
    most_ = std::max(most_, inFlight_);
    mostBytes_ = std::max(mostBytes_, bytes_);
    cv_.wait(lk, [&] { return !hold_ || ctx.Done(); });
    inFlight_--;
    bytes_ -= size;
    lk.unlock();
    ctx.RemoveCallback(cb);
    if (ctx.Done()) return base::Fail(ctx.Err());
    return answer({d, fromTemporary});
  }
  void Hold(bool h) {
    std::lock_guard lk(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Forgets the highest counts seen so far.
  void ResetMost() {
    std::lock_guard lk(mu_);
    most_ = inFlight_;
    mostBytes_ = bytes_;
  }
  int InFlight() {
    std::lock_guard lk(mu_);
    return inFlight_;
  }
  int Most() {
    std::lock_guard lk(mu_);
    return most_;
  }
  int64_t MostBytes() {
    std::lock_guard lk(mu_);
    return mostBytes_;
  }
  std::vector<Asked> AskedSoFar() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int inFlight_ = 0, most_ = 0;
  int64_t bytes_ = 0, mostBytes_ = 0;
  std::vector<Asked> asked_;
};

class PullerTest : public testing::PipelineFixture {
 protected:
  PullerTest() {
    model.onRequest = [this](const base::Context& ctx, const protocol::DeviceID& d,
                             const std::string&, const std::string&, int64_t, int32_t size,
                             std::span<const uint8_t>, uint32_t, bool fromTemporary) {
      return peer.Request(ctx, d, size, fromTemporary);
    };
    model.onAvailability = [this](const std::string&, const protocol::FileInfo&,
                                  const protocol::BlockInfo&) { return sources; };
  }

  // A planned file of n equal blocks of size bytes (one hash to compute),
  // whose blocks all go to the network; the peer answers with their bytes.
  std::shared_ptr<sharedPullerState> Planned(const std::string& name, int n, int32_t size) {
    block = Bytes(static_cast<size_t>(size), 'x');
    const auto digest = sha256::Sum256(block);
    protocol::FileInfo f = Record(name, {});
    f.Size = int64_t{n} * size;
    f.RawBlockSize = size;
    for (int i = 0; i < n; i++) {
      protocol::BlockInfo b;
      b.Size = size;
      b.Hash = protocol::BlockHash(digest);
      f.Blocks.push_back(b);
    }
    auto planned = Plan(f);
    EXPECT_TRUE(planned.copy.has_value());
    blocks = planned.copy->blocks;
    peer.answer = [this](const slowPeer::Asked&) { return base::Result<Bytes>(block); };
    return planned.copy->state;
  }
  // What a copier would send for each block it did not find.
  std::vector<pullBlockState> ToFetch(const std::shared_ptr<sharedPullerState>& s) {
    std::vector<pullBlockState> out;
    for (const auto& b : blocks) {
      s->pullStarted();
      out.push_back({s, b});
    }
    return out;
  }

  // Runs pullerRoutine with a feeder and a finisher on threads of their own.
  class iteration {
   public:
    iteration(pullPipeline& p, byteSemaphore& sem, std::vector<pullBlockState> work)
        : puller_([&p, &sem, this] { p.pullerRoutine(sem, in_, out_); }),
          feeder_([this, work = std::move(work)]() mutable {
            for (auto& w : work) (void)in_.Send(std::move(w));
            in_.Close();
          }),
          finisher_([this] {
            while (auto s = out_.Recv()) finished_++;
          }) {}
    // Joins all; false when the puller did not return within 10 s
    // (stretched by TW_TIME_SCALE).
    bool Wait() {
      feeder_.join();
      auto done = std::async(std::launch::async, [this] { puller_.join(); });
      const bool ok = done.wait_for(std::chrono::seconds(10 * base::testing::TimeScale())) ==
                      std::future_status::ready;
      done.wait();
      out_.Close();
      finisher_.join();
      return ok;
    }
    int Finished() const { return finished_; }

   private:
    pullQueue in_{0};
    finishQueue out_{0};
    std::atomic<int> finished_{0};
    std::thread puller_, feeder_, finisher_;
  };

  slowPeer peer;
  std::vector<Availability> sources = {{kA, false}};
  Bytes block;
  std::vector<protocol::BlockInfo> blocks;
};

TEST_F(PullerTest, BytesInFlightNeverExceedTheLimit) {
  struct Case {
    int limitKiB;
    int32_t blockSize;
    int blocks;
    int most;  // in flight at once
  } cases[] = {
      {32768, 128 << 10, 260, 256},
      {16384, 16 << 20, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limitKiB << " KiB, blocks of " << c.blockSize);
    Pipeline();
    auto state = Planned("f" + std::to_string(c.blocks), c.blocks, c.blockSize);
    byteSemaphore sem(int64_t{c.limitKiB} * 1024);
    peer.ResetMost();
    peer.Hold(true);
    iteration it(*pipe, sem, ToFetch(state));
    // Full: the limit's worth of requests waits at the peer. The next block
    // waits for room (large blocks) or for a fetch thread to take it, of
    // which there are as many as blocks of the smallest size fit the limit.
    const int waitingForRoom = c.most == static_cast<int>(kMaxFetchTasks) ? 0 : 1;
    ASSERT_TRUE(
        eventually([&] { return peer.InFlight() == c.most && sem.waiting() == waitingForRoom; }));
    EXPECT_EQ(sem.available(), sem.max() - int64_t{c.most} * c.blockSize);
    peer.Hold(false);
    ASSERT_TRUE(it.Wait());
    EXPECT_EQ(peer.Most(), c.most);
    EXPECT_LE(peer.MostBytes(), sem.max());
    EXPECT_EQ(sem.available(), sem.max()) << "every take given back";
    EXPECT_EQ(it.Finished(), c.blocks);
    EXPECT_FALSE(state->failed());
    EXPECT_EQ(state->Progress().Pulled, c.blocks);
    queue.Done(state->realName());
  }
}

TEST_F(PullerTest, EachSourceIsAskedOnceLeastBusyFirst) {
  const base::Error refused = base::NewError("refused");
  struct Case {
    std::string what;
    std::vector<Availability> sources;
    std::vector<protocol::DeviceID> busy;  // one request in flight each
    std::map<std::pair<protocol::DeviceID, bool>, std::string>
        answers;  // "" good, "bad" wrong hash, else error
    bool failWrite;
    std::vector<slowPeer::Asked> asked;
    std::string failure;  // none: the block arrived
  } cases[] = {
      {"an error, a wrong hash, no source left",
       {{kA, false}, {kB, false}},
       {},
       {{{kA, false}, "error"}, {{kB, false}, "bad"}},
       false,
       {{kA, false}, {kB, false}},
       "pull: peers who had this file went away, or the file has changed while syncing. will "
       "retry later"},
      {"equal counts ask the first", {{kA, false}, {kB, false}}, {}, {}, false, {{kA, false}}, ""},
      {"the least busy first",
       {{kA, false}, {kB, false}, {kC, false}},
       {kA, kB},
       {},
       false,
       {{kC, false}},
       ""},
      {"a device listed twice is two sources",
       {{kA, false}, {kA, true}},
       {},
       {{{kA, false}, "error"}},
       false,
       {{kA, false}, {kA, true}},
       ""},
      {"no source at all",
       {},
       {},
       {},
       false,
       {},
       "pull: peers who had this file went away, or the file has changed while syncing. will "
       "retry later"},
      {"the block cannot be written", {{kA, false}}, {}, {}, true, {{kA, false}}, "save: injected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipeline();
    const std::string name = "f" + std::to_string(&c - cases);
    auto state = Planned(name, 1, kBlock);
    sources = c.sources;
    for (const auto& d : c.busy) activity.use({d, false});
    peer.answer = [&](const slowPeer::Asked& a) -> base::Result<Bytes> {
      auto it = c.answers.find({a.device, a.fromTemporary});
      if (it == c.answers.end()) return block;
      if (it->second == "bad") return Bytes(block.size(), 'y');
      return base::Fail(refused);
    };
    if (c.failWrite) faults->Fail(FaultOp::FileWriteAt, TempName(name), kInjected);
    const size_t before = peer.AskedSoFar().size();
    finishQueue out(1);
    pipe->pullBlock(ToFetch(state).at(0), out);
    EXPECT_EQ(out.TryRecv().value_or(nullptr), state) << "sent to the finisher once";
    auto asked = peer.AskedSoFar();
    asked.erase(asked.begin(), asked.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(state->failed().Text(), c.failure);
    EXPECT_EQ(state->Progress().Pulled, c.failure.empty() ? 1 : 0);
    for (const auto& d : c.busy) activity.done({d, false});
    for (const auto& s : c.sources) EXPECT_EQ(activity.count(s.ID), 0) << "counted only around";
    faults->Clear();
  }
}

TEST(RemoveAvailability, TheLastTakesThePlaceOfTheRemoved) {
  const Availability a{kA, false}, b{kB, false}, c{kC, false}, aTemp{kA, true};
  using L = std::vector<Availability>;
  struct Case {
    std::string what;
    L list;
    Availability remove;
    L want;
  } cases[] = {
      {"the first", {a, b, c}, a, {c, b}},
      {"the last", {a, b, c}, c, {a, b}},
      {"absent", {a, b, c}, aTemp, {a, b, c}},
      {"the only one", {a}, a, {}},
      {"the flag tells entries apart", {a, aTemp}, aTemp, {a}},
      {"from nothing", {}, a, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(removeAvailability(c.list, c.remove), c.want) << c.what;
}

TEST_F(PullerTest, AFetchedBlockGoesBackToTheBlockPool) {
  // The connection reads blocks into buffers of "protocol.pool"; whatever
  // becomes of the block, its buffer is the next one the pool hands out.
  struct Case {
    std::string what;
    bool wrongHash, failWrite;
    std::string failure;
  } cases[] = {
      {"stored", false, false, ""},
      {"wrong hash", true, false,
       "pull: peers who had this file went away, or the file has changed while syncing. will "
       "retry later"},
      {"not written", false, true, "save: injected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipeline();
    const std::string name = "pooled" + std::to_string(&c - cases);
    auto state = Planned(name, 1, kBlock);
    const uint8_t* sent = nullptr;
    peer.answer = [&](const slowPeer::Asked&) -> base::Result<Bytes> {
      Bytes b = c.wrongHash ? Bytes(block.size(), 'y') : block;
      sent = b.data();
      return b;
    };
    if (c.failWrite) faults->Fail(FaultOp::FileWriteAt, TempName(name), kInjected);
    finishQueue out(1);
    pipe->pullBlock(ToFetch(state).at(0), out);
    EXPECT_EQ(state->failed().Text(), c.failure);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(protocol::pool().get(static_cast<size_t>(kBlock)).data(), sent);
    faults->Clear();
  }
}

TEST_F(PullerTest, BlocksOfAFailedFileAreNeitherAdmittedNorRequested) {
  Pipeline();
  auto state = Planned("f", 4, kBlock);
  auto work = ToFetch(state);
  byteSemaphore sem(int64_t{kMinPullerMaxPendingKiB} * 1024);
  pullQueue in(0);
  finishQueue out(0);
  std::thread puller([&] { pipe->pullerRoutine(sem, in, out); });
  ASSERT_FALSE(in.Send(work[0]));
  ASSERT_TRUE(out.Recv().has_value());
  // The file fails while three of its blocks still wait for the puller.
  state->fail("dst write", kInjected);
  for (int i = 1; i < 4; i++) {
    ASSERT_FALSE(in.Send(work[static_cast<size_t>(i)]));
    ASSERT_TRUE(out.Recv().has_value()) << "each goes back to the finisher";
  }
  in.Close();
  puller.join();
  EXPECT_EQ(peer.AskedSoFar().size(), 1u);
  EXPECT_EQ(sem.available(), sem.max());
  EXPECT_EQ(state->Progress().Pulled, 1);
}

TEST_F(PullerTest, AFetchFromAPeerThatNeverAnswersEndsWhenTheFolderStops) {
  auto [ctx, cancel] = base::WithCancel({});
  Pipeline(ctx);
  auto state = Planned("f", 3, kBlock);
  byteSemaphore sem(int64_t{kMinPullerMaxPendingKiB} * 1024);
  peer.Hold(true);  // for ever
  iteration it(*pipe, sem, ToFetch(state));
  ASSERT_TRUE(eventually([&] { return peer.InFlight() == 3; }));
  cancel();
  ASSERT_TRUE(it.Wait()) << "the puller returns once the folder is stopped";
  EXPECT_EQ(it.Finished(), 3);
  EXPECT_EQ(state->failed().Text(), "pull: context canceled");
  EXPECT_EQ(state->Progress().Pulled, 0);
  EXPECT_EQ(faults->Calls(FaultOp::FileWriteAt, TempName("f")), 0);
  EXPECT_EQ(sem.available(), sem.max());
  EXPECT_EQ(peer.AskedSoFar().size(), 3u) << "no other source is tried";
}

TEST(ByteSemaphore, NeverWaitsForMoreThanItsMaximum) {
  byteSemaphore sem(10);
  sem.take(25);  // would wait for ever if it counted as 25
  EXPECT_EQ(sem.available(), 0);
  sem.give(25);
  EXPECT_EQ(sem.available(), 10);
  sem.take(-3);
  EXPECT_EQ(sem.available(), 10);
}

TEST(ByteSemaphoreDeathTest, GivingMoreThanMaxIsABug) {
  EXPECT_DEATH(
      {
        byteSemaphore sem(10);
        sem.take(4);
        sem.give(4);
        sem.give(1);
      },
      "bug: can never give more than max");
}

}  // namespace
}  // namespace tw::model

#include "blockprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/blockprofile.h"
#include "base/blockprofile_testing.h"
#include "base/file_testing.h"
#include "fs/testing.h"
#include "logger/logger.h"
#include "pprof.h"
#include "pprof_testing.h"
#include "sync/sync.h"

// Exported, and not inlined, so that its name is in the profile.
__attribute__((noinline)) void tarnwickTestWaitsForTheLock(tw::sync::Mutex& mu) {
  mu.Lock();
  mu.Unlock();
  asm volatile("");  // keeps the call from becoming a tail call
}

namespace tw::tarnwick {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

using base::testing::readFile;

class BlockProf : public ::testing::Test {
 protected:
  void SetUp() override { base::ResetBlockProfile(); }
  void TearDown() override {
    base::SetBlockProfiling(false);
    base::ResetBlockProfile();
  }
};

TEST(BlockProfileName, PadsToTheMinimumWidths) {
  EXPECT_EQ(blockProfileName(42, 20000), "block-00042-0020000.pprof");
  EXPECT_EQ(blockProfileName(1234567, 123456789), "block-1234567-123456789.pprof");
}

TEST_F(BlockProf, TwoThreadsContendingForOneLockShowTheWaitingFunction) {
  base::SetBlockProfiling(true);
  sync::Mutex mu{sync::Settings{}};
  mu.Lock();
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = base::testutil::ThreadID();
    tarnwickTestWaitsForTheLock(mu);
  });
  while (tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(base::testutil::WaitUntilAsleep(tid));
  mu.Unlock();
  waiter.join();
  base::SetBlockProfiling(false);

  auto gz = blockProfile(1'000'000'000, 20'000'000'000);
  ASSERT_TRUE(gz) << gz.error().Text();
  auto p = testutil::decodePprof(*gz);
  ASSERT_TRUE(p);
  auto str = [&](int64_t i) { return p->string_table(static_cast<int>(i)); };
  ASSERT_EQ(p->string_table(0), "");
  ASSERT_EQ(p->sample_type_size(), 2);
  EXPECT_EQ(str(p->sample_type(0).type()), "contentions");
  EXPECT_EQ(str(p->sample_type(0).unit()), "count");
  EXPECT_EQ(str(p->sample_type(1).type()), "delay");
  EXPECT_EQ(str(p->sample_type(1).unit()), "nanoseconds");
  EXPECT_EQ(str(p->period_type().type()), "contentions");
  EXPECT_EQ(p->period(), 1);
  EXPECT_EQ(p->time_nanos(), 1'000'000'000);
  EXPECT_EQ(p->duration_nanos(), 20'000'000'000);

  ASSERT_EQ(p->sample_size(), 1);
  EXPECT_EQ(p->sample(0).value(0), 1);
  EXPECT_GT(p->sample(0).value(1), 0);
  EXPECT_THAT(testutil::sampleFunctions(*p)[0], Contains(HasSubstr("tarnwickTestWaitsForTheLock")));
  // Every location the sample names exists, with a distinct id.
  std::set<uint64_t> ids;
  for (const auto& loc : p->location()) EXPECT_TRUE(ids.insert(loc.id()).second);
  for (uint64_t id : p->sample(0).location_id()) EXPECT_TRUE(ids.count(id)) << id;
}

TEST(Pprof, AddressesWithoutASymbolAreKeptBare) {
  const auto known = reinterpret_cast<uintptr_t>(&encodePprof) + 1;
  pprofProfile in;
  in.sampleTypes = {{"samples", "count"}};
  in.periodType = {"samples", "count"};
  in.samples = {{{0x10, known}, {5}}, {{known}, {-3}}};
  auto gz = encodePprof(in);
  ASSERT_TRUE(gz) << gz.error().Text();
  auto p = testutil::decodePprof(*gz);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sample_size(), 2);
  EXPECT_EQ(p->sample(0).value(0), 5);
  EXPECT_EQ(p->sample(1).value(0), -3);
  // One location per address, shared by the samples that hold it.
  ASSERT_EQ(p->location_size(), 2);
  EXPECT_EQ(p->sample(0).location_id(1), p->sample(1).location_id(0));
  for (const auto& loc : p->location()) {
    if (loc.address() == 0xf) {
      EXPECT_EQ(loc.line_size(), 0);
    } else {
      EXPECT_EQ(loc.address(), known - 1);
      ASSERT_EQ(loc.line_size(), 1);
    }
  }
  ASSERT_EQ(p->function_size(), 1);
  EXPECT_THAT(p->string_table(static_cast<int>(p->function(0).name())),
              HasSubstr("tw::tarnwick::encodePprof"));
}

// Runs the writer on a fake clock until told to stop.
struct Writer {
  Writer(const std::string& dir, base::FakeClock& clock) : clock(clock) {
    auto [c, stop] = base::WithCancel({});
    cancel = stop;
    task = std::async(std::launch::async,
                      [dir, &clock, c = c] { saveBlockProfiles(dir, 42, c, &clock); });
  }
  ~Writer() {
    cancel();
    task.get();
  }
  void Tick() {
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(kBlockProfileInterval);
  }
  base::FakeClock& clock;
  std::function<void()> cancel;
  std::future<void> task;
};

// Polls cond every millisecond, for up to 10 s.
template <typename F>
bool waitUntil(F cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

bool waitForFile(const std::string& path) {
  return waitUntil([&] { return std::filesystem::exists(path); });
}

// A file is written in place: it is whole once it decodes.
bool waitForProfile(const std::string& path) {
  return waitUntil([&] {
    return std::filesystem::exists(path) && testutil::decodePprof(readFile(path)).has_value();
  });
}

TEST_F(BlockProf, WritesANewDecodableFileEveryInterval) {
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  {
    Writer w(dir.path(), clock);
    w.Tick();
    ASSERT_TRUE(waitForProfile(dir / "block-00042-0020000.pprof"));
    // A tick that is there before the writer is back at its wait is taken
    // without waiting, which the profile does not count: let it get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.Tick();
    ASSERT_TRUE(waitForFile(dir / "block-00042-0040000.pprof"));
  }
  for (const char* name : {"block-00042-0020000.pprof", "block-00042-0040000.pprof"}) {
    auto p = testutil::decodePprof(readFile(dir / name));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->sample_type_size(), 2) << name;
  }
  // The writer's own ticker wait slept and is in the later file.
  auto p = testutil::decodePprof(readFile(dir / "block-00042-0040000.pprof"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->duration_nanos(), 40'000'000'000);
  bool writerSeen = false;
  for (const auto& names : testutil::sampleFunctions(*p)) {
    for (const auto& n : names) writerSeen = writerSeen || n.find("saveBlockProfiles") != n.npos;
  }
  EXPECT_TRUE(writerSeen);
}

TEST_F(BlockProf, AFileThatCannotBeWrittenIsWarnedAboutAndWritingGoesOn) {
  fs::testutil::TempDir dir;
  dir.Write("file", "");
  std::mutex mu;
  int warnings = 0;
  logger::DefaultLogger().SetOutput([&](std::string_view s) {
    std::lock_guard lk(mu);
    warnings += s.find("WARNING: Writing block profile: create ") != s.npos;
  });
  auto waitForWarnings = [&](int n) {
    for (int i = 0; i < 10000; i++) {
      {
        std::lock_guard lk(mu);
        if (warnings >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  base::FakeClock clock;
  {
    Writer w(dir / "file", clock);
    // A tick that comes while the last one is unread is dropped: wait for each.
    w.Tick();
    waitForWarnings(1);
    w.Tick();
    waitForWarnings(2);
  }
  logger::DefaultLogger().SetOutput(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(warnings, 2);  // one per failed write, and the second write was still tried
}

}  // namespace
}  // namespace tw::tarnwick

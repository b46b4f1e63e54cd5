/*
 * Tests the heap profile switch without a real heap: a fake supplies the size in use and numbered
 * profile texts through the writer's seams, so the file's content tells which write produced it.
 * The cases cover rate parsing and file names, growth past the mark, failures that only warn, and
 * the timed loop. Files go to temporary directories, and the loop runs on a fake clock.
 */
#include "heapprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fs/testing.h"
#include "heapsample.h"
#include "logger/capture_testing.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (auto i = text.find(part); i != text.npos; i = text.find(part, i + 1)) n++;
  return n;
}

TEST(HeapProfileSwitch, RatesAndNames) {
  struct {
    const char* value;
    int64_t rate;
  } cases[] = {
      {"524288", 524288},          {"1", 1}, {"0", 0}, {"not a number", 1}, {"12kb", 1}, {" 12", 1},
      {"99999999999999999999", 1},
  };
  // Unless the whole text is a number that fits, the rate is 1: "12kb" stops at the k, the leading
  // space in " 12" isn't skipped, and the twenty nines overflow int64_t.
  for (const auto& c : cases) EXPECT_EQ(heapProfileRate(c.value), c.rate) << c.value;
  EXPECT_EQ(heapProfileName(42), "heap-00042.pprof");
  EXPECT_EQ(heapProfileName(1234567), "heap-1234567.pprof");
}

// A heap that is as large as the test says, and profiles that count up.
struct fakeHeap {
  uint64_t inUse = 0;
  int profiles = 0;
  base::Error fail;
  // Both functions hold this, so the fake must stay in place and outlive the writer built from
  // them.
  heapProfileWriter::Seams seams() {
    return {.inUse = [this] { return inUse; },
            .profile = [this]() -> base::Result<std::string> {
              // Returns before the counter moves, so profiles counts successful ones only.
              if (fail) return base::Fail(fail);
              return "profile " + std::to_string(++profiles);
            }};
  }
};

TEST(HeapProfileSwitch, WritesWhenTheHeapGrewPastTheLastWrite) {
  fs::testutil::TempDir dir;
  fakeHeap heap;
  heapProfileWriter w(dir.path(), 42, heap.seams());
  const std::string path = dir / "heap-00042.pprof";
  struct {
    uint64_t inUse;
    std::string file;  // after the check
  } steps[] = {
      {0, ""},  // not above 0: nothing yet
      {100, "profile 1"},
      {100, "profile 1"},
      {90, "profile 1"},
      {99, "profile 1"},  // below the mark of the last write
      {150, "profile 2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.inUse);
    heap.inUse = s.inUse;
    w.Check();
    EXPECT_EQ(readFile(path), s.file);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  // Six checks took two profiles, at 100 and 150: without growth, no profile is even taken.
  EXPECT_EQ(heap.profiles, 2);
}

TEST(HeapProfileSwitch, EachFailureIsOneWarningAndTheProcessGoesOn) {
  fs::testutil::TempDir dir;
  struct {
    const char* name;
    std::string dir;
    base::Error fail;
    std::string warning;
  } cases[] = {
      {"no directory",
       dir / "missing",
       {},
       "WARNING: Writing heap profile: create " + (dir / "missing/heap-00042.pprof.tmp") +
           ": no such file or directory\n"},
      {"no profile", dir.path(), base::NewError("sampler gone"),
       "WARNING: Writing heap profile: sampler gone\n"},
      // The old file cannot be removed (ignored), nor replaced.
      {"a directory in the way",
       dir / "inway",
       {},
       "WARNING: Writing heap profile: rename " + (dir / "inway/heap-00042.pprof.tmp") + " " +
           (dir / "inway/heap-00042.pprof") + ": "},
  };
  // A directory that isn't empty sits at the profile's path, so it can't be removed and a file
  // can't be renamed over it.
  std::filesystem::create_directories(dir / "inway/heap-00042.pprof/full");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testing::CapturedText log;
    fakeHeap heap;
    heap.fail = c.fail;
    heapProfileWriter w(c.dir, 42, heap.seams());
    heap.inUse = 10;
    w.Check();
    w.Check();  // no growth: no new try
    heap.inUse = 20;
    w.Check();
    const std::string text = log.text();
    // Of three checks, the first at 10 fails and still sets the mark, the second is skipped, and
    // 20 tries again: two warnings.
    EXPECT_EQ(countOf(text, "WARNING: Writing heap profile:"), 2u) << text;
    EXPECT_THAT(text, HasSubstr(c.warning));
  }
}

TEST(HeapProfileSwitch, ChecksEveryInterval) {
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  fakeHeap heap;
  heap.inUse = 1;
  heapProfileWriter w(dir.path(), 7, heap.seams());
  auto [ctx, cancel] = base::WithCancel({});
  auto task = std::async(std::launch::async, [&, ctx = ctx] { saveHeapProfiles(w, ctx, &clock); });
  // The ticker must be waiting on the clock before time moves, or the advances could pass before
  // it exists.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // At 249 of 250 milliseconds no check is due yet.
  clock.Advance(kHeapProfileCheckInterval - base::Milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists(dir / "heap-00007.pprof"));
  clock.Advance(base::Milliseconds(1));
  // The check runs on the other thread in real time, so this polls for up to about ten seconds.
  for (int i = 0; i < 10000 && !std::filesystem::exists(dir / "heap-00007.pprof"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Ending the loop and waiting for the task keeps it from using w, heap and clock after they are
  // gone.
  cancel();
  task.get();
  EXPECT_EQ(readFile(dir / "heap-00007.pprof"), "profile 1");
}

}  // namespace
}  // namespace tw::tarnwick

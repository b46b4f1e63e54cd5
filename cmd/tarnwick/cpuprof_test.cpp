/*
 * Tests the profile code at two levels. Hand-built word arrays go straight into parseCPUProfile to
 * check merging, units and the refusal of damaged input. Real profiles of this process are then
 * started, fed with a function that burns CPU time, stopped and decoded again. The profiler is
 * shared by the whole process, so each test has to stop what it started before the next one can
 * start.
 */
#include "cpuprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fs/testing.h"
#include "pprof_testing.h"

// Exported, and not inlined, so that its name is in the profile. Spins
// until the process has used `cpuNs` more CPU time: a measure of work, not
// of the wall clock.
__attribute__((noinline)) double tarnwickTestBurnsCPU(int64_t cpuNs) {
  auto used = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Widened to 64 bits before the multiplication, so the seconds cannot overflow a narrower
    // type.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  const int64_t until = used() + cpuNs;
  volatile double x = 0;
  while (used() < until) {
    // x is volatile so the loop cannot be optimised away. The 10000 steps between two clock reads
    // keep the samples in this function rather than in the clock call.
    for (int i = 0; i < 10000; i++) x = x + i * 0.5;
  }
  return x;
}

namespace tw::tarnwick {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The profiler's file as words, then the address map's text.
std::string rawProfile(std::vector<uintptr_t> words, std::string_view tail = "") {
  // Sized in bytes, not words, as the parser takes raw bytes in the machine's own word size.
  std::string out(words.size() * sizeof(uintptr_t), '\0');
  std::memcpy(out.data(), words.data(), out.size());
  return out + std::string(tail);
}

TEST(CPUProfile, TheProfilersFileBecomesSamplesPerStack) {
  auto p = parseCPUProfile(rawProfile({0, 3, 0,      10000,  0,       // header: 10 ms
                                       2, 3, 0x1000, 0x2001, 0x3001,  // two samples
                                       1, 1, 0x4000,                  // one
                                       3, 3, 0x1000, 0x2001, 0x3001,  // same stack again
                                       0, 1, 0},                      // trailer
                                      "00400000-00401000 r-xp 00000000 08:01 1 /bin/x\n"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->period, 10'000'000);
  EXPECT_EQ(p->periodType.type, "cpu");
  EXPECT_EQ(p->periodType.unit, "nanoseconds");
  ASSERT_EQ(p->sampleTypes.size(), 2u);
  EXPECT_EQ(p->sampleTypes[0].type, "samples");
  EXPECT_EQ(p->sampleTypes[1].unit, "nanoseconds");
  // Three records become two samples, since the first and third share a stack. Their order is that
  // of the parser's map, which compares stacks address by address.
  ASSERT_EQ(p->samples.size(), 2u);
  // The interrupted address is moved one on, as the encoder steps back one
  // byte from every address it is given.
  EXPECT_EQ(p->samples[0].stack, (std::vector<uintptr_t>{0x1001, 0x2001, 0x3001}));
  // 2 + 3 samples, and 5 x 10,000 us = 50,000,000 ns.
  EXPECT_EQ(p->samples[0].values, (std::vector<int64_t>{5, 50'000'000}));
  EXPECT_EQ(p->samples[1].stack, (std::vector<uintptr_t>{0x4001}));
  EXPECT_EQ(p->samples[1].values, (std::vector<int64_t>{1, 10'000'000}));
}

TEST(CPUProfile, DamagedFilesAreRefused) {
  // The largest word there is: adding anything to it wraps, so the parser must refuse it by
  // comparing with the words left, before it allocates a stack of that depth.
  const uintptr_t huge = ~uintptr_t{0};
  struct {
    const char* name;
    std::string raw;
    const char* error;
  } cases[] = {
      {"empty", "", "bad header"},
      {"short header", rawProfile({0, 3, 0}), "bad header"},
      {"another format", rawProfile({1, 3, 0, 10000, 0, 0, 1, 0}), "bad header"},
      {"no period", rawProfile({0, 3, 0, 0, 0, 0, 1, 0}), "bad header"},
      {"no trailer", rawProfile({0, 3, 0, 10000, 0, 1, 1, 0x10}), "no trailer"},
      {"cut in a record", rawProfile({0, 3, 0, 10000, 0, 1, 6, 0x10, 0x20, 0, 1, 0}),
       "a record runs past the end"},
      {"a depth past memory", rawProfile({0, 3, 0, 10000, 0, 1, huge, 0, 1, 0}),
       "a record runs past the end"},
  };
  // In the cut record, 12 words less the 5 of the header and the 2 of count and depth leave 5, one
  // short of the depth of 6. In the case without a trailer, the record uses up all 8 words and
  // none are left.
  for (const auto& c : cases) {
    auto p = parseCPUProfile(c.raw);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), std::string("CPU profile: ") + c.error) << c.name;
  }
}

TEST(CPUProfile, AProfileOfThisProcessNamesTheBusyFunction) {
  fs::testutil::TempDir dir;
  // An error converts to true when it is set, so ASSERT_FALSE here means the start worked.
  ASSERT_FALSE(startCPUProfile());
  // One at a time, whoever asks.
  EXPECT_TRUE(base::Is(startCPUProfile(), ErrCPUProfileRunning));
  EXPECT_TRUE(base::Is(startCPUProfileFile(dir.path() + "/cpu.pprof"), ErrCPUProfileRunning));
  // 300 ms of CPU time at 100 samples a second is about 30 samples, enough for the burner to show
  // up.
  tarnwickTestBurnsCPU(300'000'000);
  auto gz = stopCPUProfile();
  ASSERT_TRUE(gz) << gz.error().Text();
  EXPECT_FALSE(stopCPUProfile());  // nothing runs any more

  auto p = testutil::decodePprof(*gz);
  ASSERT_TRUE(p);
  auto str = [&](int64_t i) { return p->string_table(static_cast<int>(i)); };
  ASSERT_EQ(p->sample_type_size(), 2);
  EXPECT_EQ(str(p->sample_type(0).type()), "samples");
  EXPECT_EQ(str(p->sample_type(0).unit()), "count");
  EXPECT_EQ(str(p->sample_type(1).type()), "cpu");
  EXPECT_EQ(str(p->sample_type(1).unit()), "nanoseconds");
  EXPECT_EQ(str(p->period_type().type()), "cpu");
  EXPECT_EQ(p->period(), 10'000'000);
  EXPECT_GT(p->time_nanos(), 0);
  EXPECT_GT(p->duration_nanos(), 0);
  int64_t samples = 0, inBurner = 0;
  const auto stacks = testutil::sampleFunctions(*p);
  for (int i = 0; i < p->sample_size(); i++) {
    const auto& s = p->sample(i);
    ASSERT_EQ(s.value_size(), 2);
    // Holds for each sample because the parser derives the CPU time from the count and the period.
    EXPECT_EQ(s.value(1), s.value(0) * p->period());
    samples += s.value(0);
    for (const auto& fn : stacks[i]) {
      // The name carries its parameter list, so the prefix ends at the parenthesis to match this
      // function alone.
      if (fn.starts_with("tarnwickTestBurnsCPU(")) inBurner += s.value(0);
    }
  }
  EXPECT_GT(samples, 0);
  EXPECT_GT(inBurner, 0);
}

TEST(CPUProfile, TheSwitchsFileIsWrittenWhenFinished) {
  fs::testutil::TempDir dir;
  const std::string path = dir.path() + "/" + cpuProfileName(4242);
  EXPECT_EQ(cpuProfileName(4242), "cpu-4242.pprof");
  ASSERT_FALSE(startCPUProfileFile(path));
  EXPECT_TRUE(std::filesystem::exists(path));  // created at once
  // Only the file and its period are checked below, not the samples, so a short burn will do.
  tarnwickTestBurnsCPU(50'000'000);
  finishCPUProfileFile();
  auto p = testutil::decodePprof(readFile(path));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->period(), 10'000'000);
  finishCPUProfileFile();  // a second finish does nothing
  EXPECT_TRUE(testutil::decodePprof(readFile(path)));

  auto err = startCPUProfileFile(dir.path() + "/missing/cpu-1.pprof");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "create " + dir.path() + "/missing/cpu-1.pprof: no such file or directory");
  // The failed start left nothing running.
  ASSERT_FALSE(startCPUProfile());
  EXPECT_TRUE(stopCPUProfile());
}

}  // namespace
}  // namespace tw::tarnwick

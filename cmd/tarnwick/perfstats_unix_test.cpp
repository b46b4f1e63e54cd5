/*
 * Runs savePerfStats on a second thread against a fake clock and settable sources, and compares
 * the exact text of two rows. A second case gives it a path that cannot be opened.
 */
#include "perfstats_unix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fs/testing.h"

namespace tw::tarnwick {
namespace {

std::vector<std::vector<std::string>> readTable(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');) cols.push_back(c);
    rows.push_back(cols);
  }
  return rows;
}

TEST(PerfStats, OneLineEveryIntervalFromTheSources) {
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  std::atomic<int64_t> cpu{0}, in{1000}, out{0};
  auto [ctx, cancel] = base::WithCancel({});
  const std::string path = dir / "perfstats-1.csv";
  auto task = std::async(std::launch::async, [&, ctx = ctx] {
    savePerfStats(
        path, ctx,
        {.clock = &clock,
         .cpuNs = [&] { return cpu.load(); },
         .inOut = [&] { return std::pair<int64_t, int64_t>(in.load(), out.load()); },
         .mem = [] { return osutil::MemoryFigures{.inUseBytes = 100, .obtainedBytes = 200}; }});
  });
  // The ticker must be pending before the clock moves, or the advance would come too early for it.
  // The row is written on the other thread, so the file is polled until it shows.
  auto tick = [&](size_t want) {
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(kPerfStatsInterval);
    for (int i = 0; i < 5000 && readTable(path).size() < want; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  tick(1);
  // Set only after the first row was seen, so that row cannot pick up these values.
  cpu = 125'000'000;  // 125 ms of CPU in the next 250 ms
  in = 2000;          // 1000 bytes in 250 ms
  out = 500;
  tick(2);
  cancel();
  task.get();
  auto rows = readTable(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"250", "0.000000", "100", "200", "0", "0"}));
  // 125 / 250 ms is 50 percent; 1000 and 500 bytes over 0.25 s are 4000 and 2000 per second.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"500", "50.000000", "100", "200", "4000", "2000"}));
}

TEST(PerfStats, AFileThatCannotBeMadeStopsNothing) {
  fs::testutil::TempDir dir;
  // A plain file used as a directory makes fopen fail.
  dir.Write("file", "");
  base::FakeClock clock;
  savePerfStats(dir / "file/perfstats.csv", {}, {.clock = &clock});
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace tw::tarnwick

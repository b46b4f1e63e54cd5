/*
 * Checks that additions from several threads at once are all kept, and that only a copy asking for
 * a reset clears them.
 */
#include "model/blockstats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw::model {
namespace {

TEST(BlockStats, CountsEveryKindAndResetsOnlyWhenAsked) {
  (void)blockStatsCopy(true);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; i++) {
    runners.emplace_back([] {
      for (int j = 0; j < 1000; j++) blockStatsAdd({{"total", 2}, {"pulled", 1}, {"reused", 1}});
    });
  }
  for (auto& t : runners) t.join();
  auto preview = blockStatsCopy(false);
  EXPECT_EQ(preview.size(), 7u);
  // 4 threads × 1000 rounds × 2 makes 8000; an addition lost between threads would leave less.
  EXPECT_EQ(preview.at("total"), 8000);
  EXPECT_EQ(preview.at("pulled"), 4000);
  EXPECT_EQ(preview.at("copyElsewhere"), 0);
  EXPECT_EQ(blockStatsCopy(true), preview);  // a preview resets nothing
  auto after = blockStatsCopy(false);
  EXPECT_EQ(after.size(), 7u);
  for (const auto& [kind, n] : after) EXPECT_EQ(n, 0) << kind;
}

}  // namespace
}  // namespace tw::model

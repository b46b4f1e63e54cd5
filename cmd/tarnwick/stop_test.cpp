/*
 * Runs restart and then shutdown on a thread of its own, checks that each blocks until the test
 * reads the stop queue, and compares the exit code and the log line.
 */
#include "stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;

TEST(StopQueue, RestartAndShutdownPostTheirCodeAndWaitForTheReader) {
  struct Row {
    void (*post)();
    int code;
    std::string line;
  } rows[] = {{restart, kExitRestarting, "INFO: Restarting\n"},
              {shutdown, kExitSuccess, "INFO: Shutting down\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    testutil::LogCapture log;
    std::atomic<bool> returned = false;
    std::thread poster([&] {
      r.post();
      returned = true;
    });
    // A hand-over: the poster is still waiting while nobody reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    auto code = stopQueue().Recv();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, r.code);
    // The read has released the poster, so the join ends; it must come before the locals that the
    // thread refers to go.
    poster.join();
    EXPECT_THAT(log.text(), HasSubstr(r.line));
  }
}

}  // namespace
}  // namespace tw::tarnwick

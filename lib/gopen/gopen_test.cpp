/*
 * Runs Start against a script posing as xdg-open, then with none on the search path. Script and
 * test signal through files in a temporary directory: args shows the script ran, release lets it
 * finish. PATH is process-wide, so the fixture restores it.
 */
#include "gopen/gopen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "exec/exec.h"
#include "exec/testing.h"
#include "fs/testing.h"

namespace tw::gopen {
namespace {

// A PATH of one directory for the test; the fake opener records its
// arguments one per line, waits for "release", then leaves "done".
class GopenTest : public ::testing::Test {
 protected:
  GopenTest() {
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    dir_.Write("bin/.keep", "");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  ~GopenTest() override {
    // Frees an opener still waiting when a test failed early.
    dir_.Write("release", "");
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  void fakeOpener() {
    const std::string d = dir_.path();
    // PATH holds only bin, hence the absolute /bin/mv and /bin/sleep. The rename makes args appear
    // complete, never half written.
    dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + d +
                                   "/tmp'\n/bin/mv '" + d + "/tmp' '" + d +
                                   "/args'\nwhile [ ! -e '" + d +
                                   "/release' ]; do /bin/sleep 0.01; done\n: > '" + d + "/done'\n");
    ::chmod((dir_ / "bin/xdg-open").c_str(), 0755);
  }
  fs::testutil::TempDir dir_;
  std::string oldPath_;
};

TEST_F(GopenTest, PassesThePathAsTheOnlyArgumentAndDoesNotWait) {
  fakeOpener();
  const std::string target = "/srv/my folder/$(touch x); \"q\"";
  ASSERT_FALSE(Start(target));
  ASSERT_TRUE(exec::testutil::Eventually([&] { return dir_.Exists("args"); }));
  // Returned while the opener still runs.
  EXPECT_FALSE(dir_.Exists("done"));
  EXPECT_EQ(dir_.Read("args"), "1\n" + target + "\n");
  dir_.Write("release", "");
  EXPECT_TRUE(exec::testutil::Eventually([&] { return dir_.Exists("done"); }));
  // The script writes done before it exits, so its reaping has to be polled for too.
  EXPECT_TRUE(exec::testutil::Eventually([] { return exec::testutil::Children().empty(); }));
}

// Without fakeOpener, bin holds just .keep.
TEST_F(GopenTest, NoOpenerIsAnError) {
  auto err = Start("/tmp");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, exec::ErrNotFound)) << err.Text();
}

}  // namespace
}  // namespace tw::gopen

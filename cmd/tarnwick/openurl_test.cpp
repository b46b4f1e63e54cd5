#include "openurl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "exec/exec.h"
#include "exec/testing.h"
#include "fs/testing.h"

namespace tw::tarnwick {
namespace {

// Fake programs in a directory that is the whole PATH of the test. Each
// records its arguments, its process ID and process group in "<name>.out"
// and exits with the code in "<name>.code".
class OpenURLTest : public ::testing::Test {
 protected:
  OpenURLTest() {
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  ~OpenURLTest() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  void fake(const std::string& name, int code) {
    const std::string out = dir_ / (name + ".out");
    dir_.Write("bin/" + name,
               "#!/bin/sh\nread -r pid comm state ppid pgrp rest < /proc/$$/stat\n" +
                   std::string("{ printf '%s\\n' \"$@\"; echo \"pid=$$ pgrp=$pgrp\"; } > '") + out +
                   "'\nexit " + std::to_string(code) + "\n");
    ::chmod((dir_ / ("bin/" + name)).c_str(), 0755);
  }

  fs::testutil::TempDir dir_;
  std::string oldPath_;
};

TEST_F(OpenURLTest, WithoutABrowserXdgOpenRunsInAGroupOfItsOwnAndItsFailureIsTheResult) {
  const std::string url = "http://127.0.0.1:8886/?a=%s";
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    fake("xdg-open", code);
    auto err = openURL(url);
    if (code == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "exit status 3");
    }
    std::string out = dir_.Read("xdg-open.out");
    // The URL is its only argument, and its group is its own.
    auto nl = out.find('\n');
    EXPECT_EQ(out.substr(0, nl), url);
    int pid = 0, pgrp = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + nl + 1, "pid=%d pgrp=%d", &pid, &pgrp), 2) << out;
    EXPECT_EQ(pid, pgrp);
    EXPECT_NE(pgrp, ::getpgrp());
  }
  EXPECT_TRUE(exec::testutil::Children().empty());
}

TEST_F(OpenURLTest, AStartedBrowserIsEnough) {
  fake("google-chrome", 0);
  fake("xdg-open", 1);
  EXPECT_FALSE(openURL("http://127.0.0.1:8886/"));
  EXPECT_TRUE(exec::testutil::Eventually([&] { return dir_.Exists("google-chrome.out"); }));
  EXPECT_FALSE(dir_.Exists("xdg-open.out"));
}

TEST_F(OpenURLTest, NoOpenerAtAllIsAnError) {
  auto err = openURL("http://127.0.0.1:8886/");
  EXPECT_TRUE(base::Is(err, exec::ErrNotFound)) << err.Text();
}

}  // namespace
}  // namespace tw::tarnwick

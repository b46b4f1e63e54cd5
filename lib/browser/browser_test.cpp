#include "browser/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "exec/testing.h"
#include "fs/testing.h"
#include "logger/logger.h"

namespace tw::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::vector<std::string> kAppArgs = {
    "--app-shell-host-window-size=1100x640",
    "--disable-suggestions-ui",
    "--disable-sync",
    "--disable-sync-app-list",
    "--disable-tab-for-desktop-share",
    "--remember-cert-error-decisions",
    "--no-pings",
    "--disable-infobars",
    "--new-window",
};

// A directory of fake programs that becomes the whole PATH for the test.
// Each fake records its arguments, one per line, in "<name>.args", waits
// until "release" exists, and then leaves "<name>.done".
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() {
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      log_.append(s);
    });
    // The facility is switched from the environment when first used.
    ::setenv("TWTRACE", "browser", 1);
  }
  ~BrowserTest() override {
    dir_.Write("release", "");
    logger::DefaultLogger().SetOutput(nullptr);
    ::setenv("PATH", oldPath_.c_str(), 1);
  }

  void fake(const std::string& name) {
    const std::string d = dir_.path();
    // The arguments appear at once, by a rename, so a reader never sees half.
    dir_.Write("bin/" + name,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + d + "/" + name + ".tmp'\n/bin/mv '" + d +
                   "/" + name + ".tmp' '" + d + "/" + name + ".args'\nwhile [ ! -e '" + d +
                   "/release' ]; do /bin/sleep 0.01; done\n: > '" + d + "/" + name + ".done'\n");
    ::chmod((dir_ / ("bin/" + name)).c_str(), 0755);
  }
  std::vector<std::string> args(const std::string& name) {
    std::string all = dir_.Read(name + ".args");
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::string log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  fs::testutil::TempDir dir_;
  std::string oldPath_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(BrowserTest, TheFirstBrowserFoundGetsTheAppWindowArgumentsAndIsNotWaitedFor) {
  fake("google-chrome");
  fake("chrome-stable");
  // A "%s" of the URL itself arrives unchanged.
  const std::string url = "http://127.0.0.1:8886/?q=%s";
  ASSERT_FALSE(TryBrowser(kAppStyleChrome, url));
  // Returned while the browser still runs.
  EXPECT_TRUE(exec::testutil::Eventually([&] { return dir_.Exists("google-chrome.args"); }));
  EXPECT_FALSE(dir_.Exists("google-chrome.done"));
  std::vector<std::string> want = kAppArgs;
  want.push_back("--app=" + url);
  EXPECT_THAT(args("google-chrome"), ElementsAreArray(want));
  EXPECT_FALSE(dir_.Exists("chrome-stable.args"));
  EXPECT_THAT(log(), HasSubstr("executing chrome [--app-shell-host-window-size=1100x640"));
  EXPECT_THAT(log(), HasSubstr("exec: \"chrome\": executable file not found in $PATH"));
  EXPECT_THAT(log(), HasSubstr("executing google-chrome ["));

  // Once it ends it is reaped: no zombie stays.
  dir_.Write("release", "");
  EXPECT_TRUE(exec::testutil::Eventually([&] { return dir_.Exists("google-chrome.done"); }));
  EXPECT_TRUE(exec::testutil::Eventually([] { return exec::testutil::Children().empty(); }));
}

TEST_F(BrowserTest, NoCandidateIsNoBrowser) {
  fake("firefox");
  EXPECT_EQ(TryBrowser(kAppStyleChrome, "http://x/"), ErrNoBrowser);
  EXPECT_EQ(TryBrowser(2, "http://x/"), ErrNoBrowser);
  EXPECT_FALSE(dir_.Exists("firefox.args"));
}

TEST(ReplaceURL, OnlyPlaceholdersOfTheArgumentsAreReplaced) {
  const std::string url = "http://h/?q=%s&r=%s%s";
  EXPECT_THAT(replaceURL({"--new-window", "--app=%s", "%s|%s", "100%"}, url),
              ElementsAre("--new-window", "--app=" + url, url + "|" + url, "100%"));
  // The list given stays as it was.
  const std::vector<std::string> in = {"--app=%s"};
  replaceURL(in, url);
  EXPECT_THAT(in, ElementsAre("--app=%s"));
}

}  // namespace
}  // namespace tw::browser

// The test programs' main: what a death test's child leaves in the temporary
// directory is gone when the program that ran the death test ends.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/testing.h"

extern char** environ;

namespace {

constexpr char kChild[] = "TW_TESTING_MAIN_CHILD";

// Run only by the test below, in a program of its own: the death test's
// child makes a directory as a fixture would and dies with it.
TEST(TestingMainChild, DiesWithADirectoryMade) {
  if (std::getenv(kChild) == nullptr) GTEST_SKIP() << "run by TestingMain's own test";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tw::fs::testutil::TempDir made;
        made.Write("kept/file", "x");
        std::abort();
      },
      "");
}

TEST(TestingMain, RemovesWhatDeathTestChildrenLeft) {
  tw::fs::testutil::TempDir tmp;
  // A new run of this program, as a test runner starts it: in an empty
  // temporary directory, with no run directory of a parent.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("TMPDIR=") || v.starts_with("TW_TEST_RUN_DIR=")) continue;
    env.emplace_back(v);
  }
  env.push_back("TMPDIR=" + tmp.path());
  env.push_back(std::string(kChild) + "=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=TestingMainChild.DiesWithADirectoryMade";
  char* argv[] = {self.data(), filter.data(), nullptr};

  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    left.push_back(e.path().filename());
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

}  // namespace

/*
 * Checks the table of pull errors that keeps one text per path. Errors go in through newError,
 * which also logs them, and come out as a sorted list from PullErrors until clearErrors empties
 * the table. Each test builds its own table and log capture, so nothing carries over.
 */
#include "model/pullerrors.h"

#include <gtest/gtest.h>

#include "model/model_testing.h"

namespace tw::model {
namespace {

using testing::LogCapture;

const base::Error kInjected = base::NewError("injected");

TEST(PullErrors, TheFirstErrorOfAPathWinsAndIsLoggedOnce) {
  LogCapture log;
  pullErrorTable t("\"Photos\" (f1)");
  EXPECT_TRUE(t.PullErrors().empty());
  t.newError("dst write", "a/b.txt", kInjected);
  t.newError("finisher", "a/b.txt", base::NewError("later"));
  EXPECT_EQ(t.PullErrors(), (std::vector<FileError>{{"a/b.txt", "dst write: injected"}}));
  EXPECT_EQ(log.Count({"Puller (folder \"Photos\" (f1), file \"a/b.txt\"): dst write: injected"}),
            1u);
  EXPECT_EQ(log.Count({"later"}), 0u);
}

TEST(PullErrors, SortedByBytesAndEmptyAfterClearing) {
  LogCapture log;
  pullErrorTable t("f1");
  // "B" (0x42) sorts before "a" (0x61), and 0xc3 comes last only when bytes compare as unsigned.
  for (const char* path : {"c", "b/x", "a", "B", "\xc3\xa9", "b"}) {
    t.newError("pull", path, kInjected);
  }
  std::vector<std::string> paths;
  for (const auto& e : t.PullErrors()) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "b", "b/x", "c", "\xc3\xa9"}));

  t.clearErrors();
  EXPECT_TRUE(t.PullErrors().empty());
  t.newError("pull", "a", base::NewError("again"));
  EXPECT_EQ(t.PullErrors(), (std::vector<FileError>{{"a", "pull: again"}}));
}

}  // namespace
}  // namespace tw::model

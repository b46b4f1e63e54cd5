/*
 * Checks the text form of event sets and of events, and the directory flag.
 */
#include "notify/event.h"

#include <gtest/gtest.h>

#include "notify/watchpoint.h"

namespace tw::notify {
namespace {

TEST(EventString, GenericNamesComeBeforeKernelKinds) {
  EXPECT_EQ(EventString(Create | InCreate), "notify.Create|notify.InCreate");
  EXPECT_EQ(EventString(0), "");
  EXPECT_EQ(EventString(InModify), "notify.InModify");
  std::string internal = EventString(kRecursive | kOmit);
  EXPECT_TRUE(internal == "recursive|omit" || internal == "omit|recursive") << internal;
}

TEST(EventInfo, TextAndDirectoryFlag) {
  // The mask is the directory flag 0x40000000 together with InCreate, 0x100; the set given as
  // Create has no influence on IsDir.
  EventInfo dir(Create, "/a/b", InotifyEvent{1, 0x40000100, 0});
  EXPECT_EQ(dir.String(), "notify.Create: \"/a/b\"");
  EXPECT_TRUE(dir.IsDir());
  EXPECT_FALSE(EventInfo(InCreate, "/a/f", InotifyEvent{1, 0x100, 0}).IsDir());
}

}  // namespace
}  // namespace tw::notify

#include "util/mount.h"

#include <gtest/gtest.h>

#include "util/utils_internal.h"

namespace tw::util::mount {
namespace {

TEST(MountList, ParsesSixFieldsInFileOrder) {
  auto m = Parse(
      "/dev/sda1 / ext4 rw,relatime 0 1\n"
      "\n"
      "tmpfs /run/user/1000 tmpfs rw,nosuid 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat\tro,noatime  0   2\n");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].Device, "/dev/sda1");
  EXPECT_EQ((*m)[0].Path, "/");
  EXPECT_EQ((*m)[0].Type, "ext4");
  EXPECT_EQ((*m)[0].Opts, (std::vector<std::string>{"rw", "relatime"}));
  EXPECT_EQ((*m)[0].Pass, 1);
  EXPECT_EQ((*m)[1].Path, "/run/user/1000");
  EXPECT_EQ((*m)[2].Path, "/media/My\\040Disk");
  EXPECT_EQ((*m)[2].Opts, (std::vector<std::string>{"ro", "noatime"}));
  EXPECT_EQ((*m)[2].Pass, 2);
}

TEST(MountList, FailsTheWholeListOnABadLine) {
  struct {
    std::string content, error;
  } cases[] = {
      {"/dev/a / ext4 rw 0 0\n/dev/b /b ext4 rw 0\n",
       "wrong number of fields (expected 6, got 5): /dev/b /b ext4 rw 0"},
      {"/dev/a / ext4 rw 0 0 extra\n",
       "wrong number of fields (expected 6, got 7): /dev/a / ext4 rw 0 0 extra"},
      {"/dev/a / ext4 rw x 0\n", "parsing \"x\": invalid syntax"},
      {"/dev/a / ext4 rw 0 99999999999999999999\n",
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.content);
    ASSERT_FALSE(m) << c.content;
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

TEST(MountList, ATableChangingAtEveryReadFails) {
  int reads = 0;
  auto changing = [&](const std::string&) -> base::Result<std::string> {
    return "/dev/a / ext4 rw 0 " + std::to_string(reads++) + "\n";
  };
  auto m = internal::List("/proc/mounts", changing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "could not get consistent content of /proc/mounts after 3 attempts");
  EXPECT_EQ(reads, 4);

  reads = 0;
  auto settling = [&](const std::string&) -> base::Result<std::string> {
    return std::string(reads++ == 0 ? "/dev/a / ext4 rw 0 0\n" : "/dev/b /b xfs rw 0 0\n");
  };
  auto ok = internal::List("/proc/mounts", settling);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Device, "/dev/b");
}

TEST(MountList, ReadsTheRunningSystem) {
  auto m = List();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->empty());
}

}  // namespace
}  // namespace tw::util::mount

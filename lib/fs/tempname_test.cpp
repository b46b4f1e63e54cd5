/*
 * Pins down which names count as internal or temporary and how temporary names are formed, mostly
 * at the borders of each rule.
 */
#include "fs/tempname.h"

#include <gtest/gtest.h>

namespace tw::fs {
namespace {

TEST(IsInternal, TheMarkerDirectoryAndEverythingBelowIt) {
  // ".tarnwick/ignoreList" matches no table entry in its own right; it passes because it lies
  // below ".tarnwick".
  for (auto p : {".tarnwick", ".tarnwick/ignoreList", ".tarnwick/IgnoreList", ".tarnwick/Archive",
                 ".tarnwick/Archive/a"}) {
    EXPECT_TRUE(IsInternal(p)) << p;
  }
  for (auto p : {".tarnwickx", "a/.tarnwick", ".TARNWICK", "tarnwick", "", "."}) {
    EXPECT_FALSE(IsInternal(p)) << p;
  }
}

TEST(IsTemporary, OnlyTheBaseNameCounts) {
  for (auto p : {".tw.a.txt.tmp", "d/.tw.x", "d/.tw.x/"}) EXPECT_TRUE(IsTemporary(p)) << p;
  // ".tw" lacks the final dot, and in ".tw.d/x" the prefix belongs to the directory, not to the
  // last element.
  for (auto p : {"d.tw.x", ".tw", ".tw.d/x", ""}) EXPECT_FALSE(IsTemporary(p)) << p;
}

TEST(TempNameWithPrefix, FormsTheNameBesideTheFile) {
  EXPECT_EQ(TempNameWithPrefix("a/b.txt", ".tw."), "a/.tw.b.txt.tmp");
  EXPECT_EQ(TempNameWithPrefix("b.txt", ""), "b.txt.tmp");
  EXPECT_EQ(TempNameWithPrefix("a//c/b.txt", ".tw."), "a/c/.tw.b.txt.tmp");
  EXPECT_EQ(TempNameWithPrefix("/b", "p"), "/pb.tmp");
}

TEST(TempNameWithPrefix, ALongBaseBecomesTheDigestOfTheWholeName) {
  // 152 bytes is the longest base kept as it is; one more byte switches to the digest.
  std::string exact(152, 'x');
  EXPECT_EQ(TempNameWithPrefix("d/" + exact, ".tw."), "d/.tw." + exact + ".tmp");
  std::string tooLong(153, 'x');
  // MD5 of "d/" followed by 153 "x" bytes.
  EXPECT_EQ(TempNameWithPrefix("d/" + tooLong, ".tw."),
            "d/.tw.b17c587d90b90d8dc05224850f6ddb15.tmp");
}

}  // namespace
}  // namespace tw::fs

#include "model/tempname.h"

#include <gtest/gtest.h>

namespace tw::model {
namespace {

TEST(TempName, IsTheUpperCaseDigestOfTheWholeNameUnderTheMarker) {
  // The MD5 of the empty text is well known.
  EXPECT_EQ(TempName(""), ".tarnwick/D41D8CD98F00B204E9800998ECF8427E.tmp");
  EXPECT_EQ(TempName("photos/IMG_0001.JPG"), ".tarnwick/B8BAECC5354616AECED8948721D20F5A.tmp");
  // Names differing only in case have different temporary files.
  EXPECT_NE(TempName("File.txt"), TempName("file.txt"));
  EXPECT_NE(TempName("a/b"), TempName("b"));
}

TEST(TempName, RecognisesOnlyItsOwnShape) {
  struct Case {
    std::string path;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {".tarnwick/D41D8CD98F00B204E9800998ECF8427E.tmp", true},
           {".tarnwick/d41d8cd98f00b204e9800998ecf8427e.tmp", false},  // lower case
           {".tarnwick/D41D8CD98F00B204E9800998ECF8427.tmp", false},   // 31 digits
           {".tarnwick/D41D8CD98F00B204E9800998ECF8427G.tmp", false},
           {".tarnwick/ignoreList", false},
           {"x/D41D8CD98F00B204E9800998ECF8427E.tmp", false},
       }) {
    EXPECT_EQ(IsTempName(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace tw::model

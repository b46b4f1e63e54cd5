/*
 * Runs pairs of version texts through CompareVersions and checks the exact relation, so a major
 * step is told from an ordinary one.
 */
#include "versioncmp/compare.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::versioncmp {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    std::string a, b;
    Relation want;
  };
  // Several pairs appear in both orders, because the result must change sign when the arguments
  // swap. "1.x.0" equals "1.0.0" since "x" counts as 0, and "rc.2" is older than "rc.10" because
  // the pieces compare as numbers, where bytes would say the opposite.
  const Case cases[] = {
      {"0.14.5", "0.14.4", Newer},
      {"1.0.0", "0.14.0", Newer},  // leaving 0.x is not a major step
      {"v1.0.0", "v0.9.0", Newer},
      {"2.0.0", "1.9.9", MajorNewer},
      {"0.14.0", "1.0.0", Older},
      {"1.0.0", "2.0.0", MajorOlder},
      {"3.0.0", "1.0.0", MajorNewer},
      {"0.14.13", "v0.14.14", Older},
      {"v0.14.14", "v0.14.14", Equal},
      {"v0.14.15", "v0.14.14", Newer},
      {"1.0", "1.0.0", Older},
      {"1.0.0", "1.0", Newer},
      {"1.0.0+5", "1.0.0", Equal},
      {"v1.2.3", "1.2.3", Equal},
      {"V1.2.3", "1.2.3", Equal},
      {"1.0.0-rc.1", "1.0.0", Older},
      {"1.0.0", "1.0.0-rc.1", Newer},
      {"1.0.0-rc.2", "1.0.0-rc.10", Older},
      {"1.0.0-1", "1.0.0-beta", Older},
      {"1.0.0-beta", "1.0.0-1", Newer},
      {"1.0.0-beta", "1.0.0-beta.1", Older},
      {"1.0.0-alpha", "1.0.0-beta", Older},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1", Equal},
      {"1.0.0-rc-1", "1.0.0-rc-2", Older},  // the pre-release keeps its later dashes
      {"1.x.0", "1.0.0", Equal},
      {"", "", Equal},
      {"v0.14.48-dirty", "v0.14.48", Older},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " against " << c.b;
  }
}

}  // namespace
}  // namespace tw::versioncmp

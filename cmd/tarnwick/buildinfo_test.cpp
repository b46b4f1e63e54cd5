/*
 * Checks the metadata derived from made-up settings, then the version pattern, then the settings
 * of the running test program itself. The earlier tests call setBuildMetadata or checkVersion
 * directly, so the version this program was built with does not matter to them; only the last goes
 * through Build and its shared result.
 */
#include "buildinfo.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/platform.h"

namespace tw::tarnwick {
namespace {

TEST(BuildMetadata, VersionKinds) {
  // The flags are not exclusive: "v1.2.3-rc.1" sets all three, while "v1.2.3+45-gabcdef" is a beta
  // only, because of the dash before the g.
  struct Row {
    std::string version;
    bool release, candidate, beta;
  } rows[] = {
      {"v1.2.3", true, false, false},      {"v1.2.3-rc.1", true, true, true},
      {"v1.2.3-beta2", true, false, true}, {"v1.0.0-dev", false, false, true},
      {"unknown-dev", false, false, true}, {"v1.2.3+45-gabcdef", false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    BuildMetadata m = setBuildMetadata({.version = r.version});
    EXPECT_EQ(m.Version, r.version);
    EXPECT_EQ(m.IsRelease, r.release);
    EXPECT_EQ(m.IsCandidate, r.candidate);
    EXPECT_EQ(m.IsBeta, r.beta);
  }
}

TEST(BuildMetadata, LongVersion) {
  BuildSettings s{.version = "v1.2.3",
                  .codename = "Quiet Tarn",
                  .user = "builder",
                  .host = "farm",
                  .stampUnix = 1700000000};
  // Compiler and architecture are asked of the platform, but the system is spelled out, so the
  // expected text holds on Linux alone.
  const std::string platform = fmt::format("({} linux-{})", base::Toolchain(), base::Arch());
  BuildMetadata m = setBuildMetadata(s);
  EXPECT_EQ(m.BuildDate.UnixSec(), 1700000000);
  EXPECT_EQ(m.LongVersion,
            "tarnwick v1.2.3 \"Quiet Tarn\" " + platform + " builder@farm 2023-11-14 22:13:20 UTC");
  s.tags = {"noupgrade", "race"};
  EXPECT_EQ(setBuildMetadata(s).LongVersion,
            "tarnwick v1.2.3 \"Quiet Tarn\" " + platform +
                " builder@farm 2023-11-14 22:13:20 UTC [noupgrade, race]");
}

TEST(BuildMetadata, VersionPattern) {
  // "v1.2.3-rc.1+2-g0f-x" uses the optional parts in turn: "-rc", ".1", "+2-g0f" and "-x".
  // "v1.2.3-" fails because a dash needs something after it.
  struct Row {
    std::string version;
    bool valid;
  } rows[] = {
      {"v1.2.3", true},      {"v0.14.14", true},
      {"v1.2.3-rc.1", true}, {"v1.2.3-beta2", true},
      {"v1.0.0-dev", true},  {"v1.2.3+45-gabcdef", true},
      {"unknown-dev", true}, {"v1.2.3-rc.1+2-g0f-x", true},
      {"1.2.3", false},      {"v1.2", false},
      {"v1.2.3 ", false},    {"", false},
      {"v1.2.3-", false},    {"dev", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    EXPECT_EQ(checkVersion(r.version).ok(), r.valid) << checkVersion(r.version).Text();
  }
  EXPECT_EQ(
      checkVersion("v1.2").Text(),
      "Invalid version string \"v1.2\";\n\tdoes not match regexp " + std::string(kVersionPattern));
}

TEST(BuildMetadata, ThisBuildIsWellFormed) {
  EXPECT_TRUE(checkVersion(Build().Version).ok()) << Build().Version;
  EXPECT_EQ(Build().Version, ProgramBuildSettings().version);
  // A stamp left at its default of 0 would fail here.
  EXPECT_GT(Build().BuildDate.UnixSec(), 0);
  // A build given no release version is a development build, a beta.
  if (Build().Version.ends_with("-dev")) {
    EXPECT_TRUE(Build().IsBeta);
    EXPECT_FALSE(Build().IsRelease);
  }
}

}  // namespace
}  // namespace tw::tarnwick

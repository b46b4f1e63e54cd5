/*
 * Runs the selection, sorting and decoding functions of the upgrade code on releases built in
 * memory, so nothing here needs a Fetcher. Two tests walk tables whose rows name themselves
 * through SCOPED_TRACE, and the others build a single listing by hand. Assets are made for the
 * architecture of the machine running the tests, which keeps the expected tags the same on every
 * system.
 */
#include "upgrade/upgrade_common.h"

#include <gtest/gtest.h>

#include "base/platform.h"

namespace tw::upgrade {
namespace {

// A release whose one asset is built for `arch`.
Release rel(std::string tag, bool pre = false, std::string arch = std::string(base::Arch())) {
  Release r{.Tag = tag, .Prerelease = pre};
  // The "dl/" in front makes every table row depend on the cut after the last slash as well:
  // compared whole, no asset name would start with the prefix.
  r.Assets.push_back({.URL = "https://releases.example/" + tag,
                      .Name = "dl/tarnwick-linux-" + arch + "-" + tag + ".tar.gz"});
  return r;
}

TEST(SelectLatestReleaseTest, Table) {
  struct Case {
    const char* name;
    std::vector<Release> rels;
    const char* running;
    bool pre;
    const char* want;  // a tag, or empty with wantErr
    base::Error wantErr;
  };
  const Case cases[] = {
      {"0 against 1 is newer, not major-newer",
       {rel("v0.14.4"), rel("v1.0.0"), rel("v0.14.5")},
       "v0.14.3",
       false,
       "v1.0.0",
       {}},
      {"the running major version wins",
       {rel("v2.0.0"), rel("v1.3.0")},
       "v1.2.0",
       false,
       "v1.3.0",
       {}},
      {"only a newer major", {rel("v2.0.0")}, "v1.2.0", false, "v2.0.0", {}},
      {"a pre-release is skipped",
       {rel("v1.3.0"), rel("v1.4.0-rc.1", true)},
       "v1.2.0",
       false,
       "v1.3.0",
       {}},
      {"a pre-release when allowed",
       {rel("v1.3.0"), rel("v1.4.0-rc.1", true)},
       "v1.2.0",
       true,
       "v1.4.0-rc.1",
       {}},
      {"another architecture is never selected",
       {rel("v1.3.0", false, "other")},
       "v1.2.0",
       false,
       "",
       ErrNoReleaseDownload},
      {"only pre-releases", {rel("v1.3.0-rc.1", true)}, "v1.2.0", false, "", ErrNoReleaseDownload},
      {"an older release is still selected", {rel("v1.1.0")}, "v1.2.0", false, "v1.1.0", {}},
      {"empty listing", {}, "v1.2.0", false, "", ErrNoVersionToSelect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectLatestRelease(c.rels, c.running, c.pre);
    // A default-constructed error tests false, so rows ending in {} take the branch that expects a
    // tag.
    if (c.wantErr) {
      // The Tag is streamed only when the assertion fails, that is, when a release is there to be
      // read.
      ASSERT_FALSE(got.has_value()) << got->Tag;
      EXPECT_TRUE(base::Is(got.error(), c.wantErr)) << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Tag, c.want);
    }
  }
}

TEST(SelectLatestReleaseTest, AssetNameCountsAfterTheLastSlashAndNeedsItsTag) {
  Release r{.Tag = "v1.3.0"};
  // The prefix of another tag, or the prefix only in a directory part.
  r.Assets = {{.URL = "u1", .Name = "tarnwick-linux-" + std::string(base::Arch()) + "-v1.2.9.tgz"},
              {.URL = "u2", .Name = AssetPrefix("v1.3.0") + "tar.gz/other"}};
  // Neither asset fits: u1 has the right architecture but carries v1.2.9, and u2 is just "other"
  // once its directory part is gone.
  EXPECT_FALSE(SelectLatestRelease({r}, "v1.0.0", false).has_value());
  r.Assets.push_back({.URL = "u3", .Name = "x/" + AssetPrefix("v1.3.0") + "tar.gz"});
  EXPECT_TRUE(SelectLatestRelease({r}, "v1.0.0", false).has_value());
}

TEST(SortByReleaseTest, NewestFirst) {
  // The two candidates tell number order from text order: as text "rc.10" comes before "rc.2", as
  // numbers 10 is newer than 2. The final v1.0.0 must rank above both.
  std::vector<Release> rels{rel("v1.0.0-rc.2"), rel("v0.9.0"), rel("v1.0.0"), rel("v1.0.0-rc.10"),
                            rel("v2.0.0")};
  SortByRelease(rels);
  std::vector<std::string> tags;
  for (const auto& r : rels) tags.push_back(r.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"v2.0.0", "v1.0.0", "v1.0.0-rc.10", "v1.0.0-rc.2",
                                            "v0.9.0"}));
}

TEST(DecodeReleasesTest, KeepsWhatDecodesAndReportsTheRest) {
  struct Case {
    const char* name;
    const char* body;
    size_t wantCount;
    bool wantErr;
  };
  // A syntax error drops the whole listing, even the complete first entry of the cut-off body,
  // while a wrong kind of value costs only that member and still counts one release.
  const Case cases[] = {
      {"listing",
       R"([{"tag_name":"v1.0.0","prerelease":false,"other":1,
            "assets":[{"url":"https://x/a","name":"a"}]},{"tag_name":"v1.1.0"}])",
       2, false},
      {"no JSON", "<html>not found</html>", 0, true},
      {"cut off", R"([{"tag_name":"v1.0.0"},{"tag_)", 0, true},
      {"not a list", R"({"tag_name":"v1.0.0"})", 0, true},
      {"a member of the wrong kind", R"([{"tag_name":5,"prerelease":true,"assets":[]}])", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    auto rels = DecodeReleases(c.body, &err);
    EXPECT_EQ(rels.size(), c.wantCount);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.Text();
  }
  // The same rule one level down: the numeric name is left empty, but its asset and url survive.
  base::Error err;
  auto rels = DecodeReleases(R"([{"tag_name":5,"prerelease":true,
      "assets":[{"url":"u","name":7}]}])",
                             &err);
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_TRUE(rels[0].Prerelease);  // the other members stay
  EXPECT_EQ(rels[0].Assets, (std::vector<Asset>{{.URL = "u", .Name = ""}}));
}

}  // namespace
}  // namespace tw::upgrade

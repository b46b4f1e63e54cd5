// The release listing through the process's release client, against a fake
// release server on 127.0.0.1.
#include "upgrade/releaseclient.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "httpclient/fakeserver.h"
#include "upgrade/logcapture_test.h"

namespace tw::upgrade {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using testing::LogCapture;

// Only both ends of the User-Agent are compared, because the toolchain in the middle depends on
// the build.
TEST(ReleaseClientTest, ListingIsAskedWithTheProgramsUserAgent) {
  FakeServer srv;
  srv.Respond(FakeResponse{.body = R"([{"tag_name":"v1.3.0","assets":[]}])"});
  auto rels = FetchLatestReleases(ReleaseFetcher(), srv.URL("/meta.json"), "v1.2.3");
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].Tag, "v1.3.0");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/meta.json");
  const std::string ua = reqs[0].Header("User-Agent");
  EXPECT_TRUE(ua.starts_with("tarnwick v1.2.3 (")) << ua;
  EXPECT_TRUE(ua.ends_with(" linux-" + std::string(base::Arch()) + ")")) << ua;
}

TEST(ReleaseClientTest, FailuresGiveTheEmptyListAndAnInfoLine) {
  std::string refusedURL;
  {
    // The server ends with this block, which leaves a URL that nobody answers.
    FakeServer gone;
    refusedURL = gone.URL("/meta.json");
  }
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* wantLine;
  };
  // The 404 body is a valid empty listing, so only the status can cause the line. The large body
  // is valid JSON too, but its brackets put it two bytes over the limit.
  const Case cases[] = {
      {"404", {.status = 404, .body = "[]"}, "API call returned HTTP error: 404 Not Found"},
      {"no JSON", {.body = "<html>oops</html>"}, "Fetching release information:"},
      {"over 10 MiB",
       {.body = "[" + std::string(kMaxListingBytes, ' ') + "]"},
       "Couldn't fetch release information:"},
  };
  FakeServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Respond(c.answer);
    // A fresh capture for each case keeps earlier lines out of the count.
    LogCapture log;
    EXPECT_TRUE(FetchLatestReleases(ReleaseFetcher(), srv.URL("/meta.json"), "v1.2.3").empty());
    EXPECT_EQ(log.Count(c.wantLine), 1) << log.All();
  }
  LogCapture log;
  // The fetch error itself is only logged; the caller sees an empty list, reported as no version
  // to select.
  auto latest = LatestRelease(refusedURL, "v1.2.3", false);
  ASSERT_FALSE(latest.has_value());
  EXPECT_TRUE(base::Is(latest.error(), ErrNoVersionToSelect));
  EXPECT_EQ(log.Count("Couldn't fetch release information:"), 1) << log.All();
}

}  // namespace
}  // namespace tw::upgrade

/*
 * Drives the listener over loopback HTTP and checks status codes, content types and decoded pprof
 * bodies. The fake clock given to Start times the CPU profile, so the test decides when that
 * profile ends. The requests share one listener and their order matters: the length expected of
 * the block profile comes from the clock's move during the CPU profile before it.
 */
#include "profilerlistener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/blockprofile.h"
#include "cpuprof.h"
#include "heapsample.h"
#include "http/curl_testing.h"
#include "net/listener.h"
#include "pprof_testing.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;

// The type is an index into the profile's string table, not text.
std::string typeOf(const perftools::profiles::Profile& p, int i) {
  return p.string_table(static_cast<int>(p.sample_type(i).type()));
}

TEST(ProfilerListener, ServesTheIndexAndEachProfile) {
  base::FakeClock clock;
  auto l = profilerListener::Start("127.0.0.1:0", &clock);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(base::BlockProfileOn());  // every wait that slept from now on
  const std::string url = "http://" + (*l)->Addr() + "/debug/pprof/";
  auto get = [&](const std::string& page) { return http::testing::Fetch({.url = url + page}); };

  auto index = get("");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* link : {R"(href="profile?seconds=30")", R"(href="heap")", R"(href="block")"}) {
    EXPECT_THAT(index.body, HasSubstr(link));
  }
  EXPECT_EQ(get("nothing").status, 404);
  EXPECT_EQ(get("profile?seconds=301").status, 400);

  auto cpu = std::async(std::launch::async, [&] { return get("profile?seconds=1"); });
  // Waits until the CPU request waits on the clock. Otherwise the second request could come first,
  // or the clock could move before anything waits for it.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(get("profile?seconds=1").status, 409);  // one at a time
  clock.Advance(base::Seconds(1));
  auto r = cpu.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
  auto p = testutil::decodePprof(r.body);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sample_type_size(), 2);
  EXPECT_EQ(typeOf(*p, 1), "cpu");

  r = get("block");
  ASSERT_EQ(r.status, 200) << r.body;
  p = testutil::decodePprof(r.body);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sample_type_size(), 2);
  EXPECT_EQ(typeOf(*p, 0), "contentions");
  // The clock has moved only during the CPU profile, so the duration is exactly 1,000,000,000 ns.
  EXPECT_EQ(p->duration_nanos(), base::Seconds(1).Nanoseconds());

  r = get("heap");
  if (heapProfilesBuiltIn()) {
    ASSERT_EQ(r.status, 200) << r.body;
    p = testutil::decodePprof(r.body);
    ASSERT_TRUE(p);
    EXPECT_EQ(typeOf(*p, 1), "inuse_space");
  } else {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrNoHeapProfiles.Text() + "\n");
  }
  l->reset();
  // Recording is process-wide state, so it is switched off and emptied rather than left to later
  // tests.
  base::SetBlockProfiling(false);
  base::ResetBlockProfile();
}

TEST(ProfilerListener, AnAddressInUseFailsTheStart) {
  // Keeps its port bound while Start tries the same address.
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto l = profilerListener::Start((*taken)->Addr());
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Text(), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace tw::tarnwick

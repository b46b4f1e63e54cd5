/*
 * Drives the caching front with scripted finders and a clock moved by hand, so that lifetimes of
 * minutes are checked without waiting. A typical test sets a finder's answer, looks a device up,
 * and compares the addresses returned or the finder's call count; a count that stands still means
 * the cache answered. The supervisor test alone starts a thread.
 */
#include "discover/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace tw::discover {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One byte fills the whole ID, so equal numbers name the same device and different numbers
// different ones.
protocol::DeviceID dev(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

// Answers what the test scripts; counts its lookups.
class fakeFinder : public Finder {
 public:
  explicit fakeFinder(std::string name) : name_(std::move(name)) {}
  std::optional<CacheMap> Cache() const override { return own; }
  base::Error Error() const override { return err; }
  // The device is ignored: one scripted answer serves all of them until the test changes it.
  LookupResult Lookup(const protocol::DeviceID&) override {
    calls++;
    return answer;
  }
  std::string String() const override { return name_; }

  LookupResult answer = std::vector<std::string>{};
  base::Error err;
  std::optional<CacheMap> own;
  int calls = 0;

 private:
  std::string name_;
};

class serviceFinder final : public FinderService {
 public:
  std::optional<CacheMap> Cache() const override { return std::nullopt; }
  base::Error Error() const override { return {}; }
  LookupResult Lookup(const protocol::DeviceID&) override { return std::vector<std::string>{}; }
  std::string String() const override { return "svc"; }
  base::Error Serve(const base::Context& ctx) override {
    serving++;
    // Stays inside Serve until the context is cancelled, as a long-running service would.
    ctx.Wait();
    return {};
  }
  // Atomic because the supervisor's side increments it while the test thread polls.
  std::atomic<int> serving{0};
};

struct Front {
  // Must stay ahead of mux: its address goes into the front, and members are destroyed in reverse
  // order, so the clock outlives the front's reference.
  base::FakeClock clock;
  std::shared_ptr<CachingMux> mux = NewCachingMux({.clock = &clock});
  std::shared_ptr<fakeFinder> add(std::string name, base::Duration cacheTime,
                                  base::Duration negCacheTime) {
    auto f = std::make_shared<fakeFinder>(std::move(name));
    mux->Add(f, cacheTime, negCacheTime);
    return f;
  }
  std::vector<std::string> lookup(uint8_t d = 1) {
    auto r = mux->Lookup(dev(d));
    // Failing finders must still give a value here, since the front turns their errors into cache
    // entries.
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<std::string>{});
  }
};

TEST(CachingMux, WithoutFindersAnswersNothing) {
  Front fx;
  EXPECT_THAT(fx.lookup(), IsEmpty());
  EXPECT_THAT(*fx.mux->Cache(), IsEmpty());
  EXPECT_THAT(fx.mux->ChildErrors(), IsEmpty());
  EXPECT_EQ(fx.mux->String(), "discovery cache");
  EXPECT_FALSE(fx.mux->Error());
}

TEST(CachingMux, AnswersTheTrimmedSortedUnionOfItsFinders) {
  Front fx;
  fx.add("one", {}, {})->answer = std::vector<std::string>{"tcp://b:2", "tcp://a:1"};
  fx.add("two", {}, {})->answer = std::vector<std::string>{" tcp://a:1"};
  EXPECT_THAT(fx.lookup(), ElementsAre("tcp://a:1", "tcp://b:2"));
}

// How often a finder with the global finder's times (5 min, 1 min) is
// asked, per kind of answer.
TEST(CachingMux, KeepsEachAnswerForItsFindersTimes) {
  const base::Error retryLater = base::NewError("try later");
  struct Row {
    const char* name;
    LookupResult answer;
    // A plain error and an empty answer both last the finder's negative minute, while the error
    // that brings its own hour outlasts it.
    base::Duration quiet;  // not asked again before this
  } rows[] = {
      {"one address", std::vector<std::string>{"tcp://a:1"}, base::Minutes(5)},
      {"plain error", base::Fail(base::NewError("boom")), base::Minutes(1)},
      {"error with its own time", std::unexpected(FinderError(retryLater, base::Hours(1))),
       base::Hours(1)},
      {"empty answer", std::vector<std::string>{}, base::Minutes(1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new front and clock per row, so no entry carries over.
    Front fx;
    auto f = fx.add("global", base::Minutes(5), base::Minutes(1));
    f->answer = row.answer;
    const auto first = fx.lookup();
    EXPECT_EQ(f->calls, 1);
    // Stops one second short of the limit, 4:59 for the first row; the second advance lands
    // exactly on it, where the entry must no longer hold.
    fx.clock.Advance(row.quiet - base::Seconds(1));
    EXPECT_EQ(fx.lookup(), first) << "answered from the cache";
    EXPECT_EQ(f->calls, 1);
    fx.clock.Advance(base::Seconds(1));
    fx.lookup();
    EXPECT_EQ(f->calls, 2) << "asked again once the time is up";
  }
}

TEST(CachingMux, AsksAFinderWithoutCacheTimesEveryTime) {
  Front fx;
  auto f = fx.add("local", {}, {});
  f->answer = std::vector<std::string>{"tcp://a:1"};
  fx.lookup();
  f->answer = base::Fail(base::NewError("boom"));
  fx.lookup();
  f->answer = std::vector<std::string>{};
  fx.lookup();
  fx.lookup();
  // Four lookups, four calls: a success, a failure, an empty answer and one more after that. The
  // clock never moves, so even an entry of age zero must not be reused.
  EXPECT_EQ(f->calls, 4);
}

TEST(CachingMux, ChildErrorsNamesEveryFinder) {
  Front fx;
  fx.add("healthy", {}, {});
  const base::Error boom = base::NewError("boom");
  fx.add("broken", {}, {})->err = boom;
  auto errs = fx.mux->ChildErrors();
  ASSERT_EQ(errs.size(), 2u);
  // Checked before the subscript below, which would create a missing name with a success value and
  // hide its absence.
  EXPECT_TRUE(errs.contains("healthy"));
  EXPECT_FALSE(errs["healthy"]);
  EXPECT_EQ(errs["broken"], boom);
}

TEST(CachingMux, CacheMergesFrontAndFinderEntries) {
  Front fx;
  auto global = fx.add("global", base::Minutes(5), base::Minutes(1));
  auto local = fx.add("local", {}, {});
  global->answer = std::vector<std::string>{"tcp://b:2", "tcp://a:1"};
  fx.lookup(1);  // the front's cache of "global" holds device 1
  // The clock has not moved since the lookup, so this equals the time of the stored entry.
  const base::Time stored = fx.clock.Now();

  const base::Time later = stored.Add(base::Seconds(10));
  local->own = CacheMap{
      {dev(1), CacheEntry{.Addresses = {"tcp://a:1", "tcp://c:3"}, .when = later, .found = true}},
      {dev(2), CacheEntry{.Addresses = {"tcp://x:9"}, .when = later, .found = false}},
  };
  auto c = *fx.mux->Cache();
  ASSERT_EQ(c.size(), 1u) << "negative entries stay out";
  EXPECT_THAT(c[dev(1)].Addresses, ElementsAre("tcp://a:1", "tcp://b:2", "tcp://c:3"));
  EXPECT_TRUE(c[dev(1)].when.Equal(later));

  // An empty answer stays out, and a later failure hides the front's
  // earlier positive entry.
  local->own.reset();
  global->answer = base::Fail(base::NewError("boom"));
  fx.lookup(2);
  // Device 1's positive entry reaches its full lifetime, so the next lookup asks the finder again
  // and stores the failure over it.
  fx.clock.Advance(base::Minutes(5));
  fx.lookup(1);
  EXPECT_THAT(*fx.mux->Cache(), IsEmpty());
}

TEST(CachingMux, RunsServiceFindersUnderItsSupervisor) {
  Front fx;
  auto svc = std::make_shared<serviceFinder>();
  fx.mux->Add(svc, {}, {});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread run([&] { (void)fx.mux->Serve(ctx); });
  // Polls for about two seconds at 1 ms a step, so a service that never starts fails the check
  // below and does not hang the test.
  for (int i = 0; i < 2000 && svc->serving == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // terminates the program.
  EXPECT_EQ(svc->serving, 1);
  // Ends the service's wait, which lets Serve return and the join complete.
  cancel();
  run.join();
}

TEST(CacheEntry, JSONHoldsOnlyTheAddresses) {
  // Time, flag and instance number are set to nondefault values, so any of them reaching the JSON
  // would show.
  CacheEntry e{
      .Addresses = {"tcp://a:1"}, .when = base::Time::Unix(100), .found = true, .instanceID = 7};
  EXPECT_EQ(nlohmann::json(e).dump(), R"({"addresses":["tcp://a:1"]})");
}

}  // namespace
}  // namespace tw::discover

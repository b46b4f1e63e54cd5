/*
 * Drives a real GUI server over HTTP and checks its event polls, small service queries, folder
 * pages and profile downloads. A test puts its callbacks or fakes into the harness, sends requests
 * with the API key and compares status, headers and body. Where a request waits, the wait runs on
 * a fake clock: the test sends it from another thread, blocks until its timer is pending and then
 * advances the clock. Advancing earlier would let the request set its timer from the later time
 * and wait on.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "base/platform.h"
#include "buildinfo.h"
#include "cpuprof.h"
#include "gui.h"
#include "gui_testing.h"
#include "heapsample.h"
#include "model/errors.h"
#include "modelview/fake_connection.h"
#include "pprof_testing.h"
#include "rand/random.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using testutil::eventually;
using testutil::GUIHarness;
using testutil::parse;

// Event polls against a bus on the fake clock, so time-outs are waited on it.
class EventsTest : public ::testing::Test {
 protected:
  // The bus and the counting hook go into the dependencies before Start, so the server runs on
  // them from its first request.
  void SetUp() override {
    auto deps = h.Deps();
    deps.bus = &bus;
    deps.onEventRequest = [this] { polls++; };
    h.Start(std::move(deps));
  }
  // A poll on its own thread.
  std::future<http::testing::CurlResponse> poll(std::string query) {
    // The query is copied into the task, since the caller's string may be gone before the thread
    // reads it. The async policy starts the request at once; a deferred one would set no timer
    // until get(), and the test would block.
    return std::async(std::launch::async, [this, query] { return h.WithKey("GET", query); });
  }
  // Ends the polls still waiting when a test leaves (their futures wait for
  // them as they go): declared after them, it goes first.
  struct endPolls {
    // A reference, so the advance moves the clock that the polls wait on. One step of the default
    // time-out ends polls that were sent without a timeout of their own.
    base::FakeClock& clock;
    ~endPolls() { clock.Advance(kDefaultPollTimeout); }
  };
  // Members are destroyed in reverse order, so the harness goes before the counter, bus and clock
  // that its server uses. Keep it last.
  base::FakeClock clock;
  events::Logger bus{clock};
  std::atomic<int> polls{0};
  GUIHarness h;
};

// Collects the numbers in the order received, so comparisons check order as well as content.
// Elements must be objects with an "id", as the const lookup doesn't check for the key; an empty
// or null answer gives an empty vector.
std::vector<int64_t> ids(const json& evs) {
  std::vector<int64_t> out;
  for (const auto& e : evs) out.push_back(e["id"].get<int64_t>());
  return out;
}

// Uses a zero time-out throughout, so an answer shows what is buffered at that moment without the
// clock moving.
TEST_F(EventsTest, ImmediateMaskAndLimit) {
  auto r = h.WithKey("GET", "/rest/events?since=0&timeout=0");
  EXPECT_EQ(r.status, 200);
  // With nothing to report the body is an empty array, which JSON comparison tells apart from
  // null.
  EXPECT_EQ(parse(r), json::array());
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(polls, 1);

  // The first request makes the subscription; events after it are kept.
  const std::string two = "/rest/events?events=StateChanged,%20FolderSummary&timeout=0";
  EXPECT_EQ(parse(h.WithKey("GET", two + "&since=0")), json::array());
  // Five of these six events match the mask. Starting falls outside it and takes no number, so the
  // three StateChanged get 1 to 3, FolderSummary 4 and the last StateChanged 5.
  for (int i = 0; i < 3; i++) bus.Log(events::kStateChanged, json{{"n", i}});
  bus.Log(events::kStarting, json{});
  bus.Log(events::kFolderSummary, json{{"n", 3}, {"folder", "f"}});
  bus.Log(events::kStateChanged, json{{"n", 4}});
  // Events reach the buffer some time after Log returns, so the test asks again until all five are
  // there before it checks their contents.
  ASSERT_TRUE(eventually([&] { return parse(h.WithKey("GET", two + "&since=0")).size() == 5; }));
  auto raw = h.WithKey("GET", two + "&since=0");
  auto evs = parse(raw);
  EXPECT_EQ(ids(evs), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // Events in record order, their data maps sorted.
  const auto ordered = nlohmann::ordered_json::parse(raw.body);
  // The plain json type sorts its keys and would hide the order on the wire; ordered_json keeps it
  // as sent.
  EXPECT_EQ(testutil::keysInOrder(ordered[0]),
            (std::vector<std::string>{"id", "globalID", "time", "type", "data"}));
  EXPECT_EQ(testutil::keysInOrder(ordered[3]["data"]), (std::vector<std::string>{"folder", "n"}));
  EXPECT_EQ(evs[3]["type"], "FolderSummary");
  // The same mask again: the numbering continues.
  EXPECT_EQ(ids(parse(h.WithKey("GET", two + "&since=3"))), (std::vector<int64_t>{4, 5}));
  // The limit keeps the newest events: 2 of 5 gives 4 and 5, not 1 and 2. One that isn't a number
  // counts as no limit.
  EXPECT_EQ(ids(parse(h.WithKey("GET", two + "&since=0&limit=2"))), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(ids(parse(h.WithKey("GET", two + "&since=0&limit=x"))).size(), 5u);

  // No type of that name: nothing ever arrives.
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/events?events=NoSuchType&timeout=0")), json::array());
  // The disk stream is not a GUI poll.
  const int before = polls;
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/events/disk?timeout=0")), json::array());
  EXPECT_EQ(polls, before);
}

// Checks both sides of the deadline: 1 ms before it the poll must still wait, and at it the poll
// must answer with an empty array. A missing, negative or unreadable time-out gives 60 s, and
// fractions of a second count.
TEST_F(EventsTest, TimeOuts) {
  struct Case {
    std::string timeout;
    base::Duration wait;
  } cases[] = {
      {"", base::Seconds(60)},
      {"&timeout=-1", base::Seconds(60)},
      {"&timeout=x", base::Seconds(60)},
      {"&timeout=2.5", base::Milliseconds(2500)},
  };
  // Make the buffers first: making one briefly sets a timer of its own.
  for (const char* q : {"NoSuchType", "Starting"}) {
    ASSERT_EQ(h.WithKey("GET", std::string("/rest/events?timeout=0&events=") + q).status, 200);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    // Timers already pending are counted first, so that one more can only mean that this poll has
    // begun to wait.
    const size_t pending = clock.Pending();
    auto f = poll("/rest/events?events=NoSuchType" + c.timeout);
    ASSERT_TRUE(clock.BlockUntilPending(pending + 1));
    // For 2.5 s this moves the clock 2499 ms, and the step after the check adds the last one.
    clock.Advance(c.wait - base::Milliseconds(1));
    // This wait is in real time: it gives a poll that ended too early 50 ms to show itself.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(base::Milliseconds(1));
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse(r), json::array());
  }
  // A time-out past the duration's range waits (saturated) until an event.
  const size_t pending = clock.Pending();
  auto f = poll("/rest/events?events=Starting&timeout=1e300");
  ASSERT_TRUE(clock.BlockUntilPending(pending + 1));
  // Far beyond the default 60 s, so a value that overflowed or fell back to the default would have
  // ended the poll by now.
  clock.Advance(base::Hours(1000));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  bus.Log(events::kStarting, json{});
  EXPECT_EQ(parse(f.get()).size(), 1u);
}

// The clock isn't advanced in this test, so the head must be sent before the wait, and the polls
// can end only through the event.
TEST_F(EventsTest, HeadBeforeTheWaitAndManyPolls) {
  // A raw client sees the head while the poll still waits.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const std::string addr = h.Svc().Addr();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port follows the last colon of the listening address.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string req =
      "GET /rest/events?events=Starting HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " +
      std::string(testutil::kTestAPIKey) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // A read may bring part of the head or bytes beyond it, so everything is gathered until the
  // blank line that ends the head.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;

  // 50 waiting polls, one event answers them all.
  std::vector<std::future<http::testing::CurlResponse>> polls;
  // The head can arrive before the raw poll has set its timer. Waiting for that timer keeps it out
  // of the 50 counted next.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  const size_t pending = clock.Pending();
  for (int i = 0; i < 50; i++) polls.push_back(poll("/rest/events?events=Starting"));
  ASSERT_TRUE(clock.BlockUntilPending(pending + 50));
  bus.Log(events::kStarting, json{{"x", 1}});
  for (auto& p : polls) {
    auto evs = parse(p.get());
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["data"], json({{"x", 1}}));
  }
  // The raw client's poll must get the same event. It goes on with the same buffer, as some of the
  // body may have come with the head.
  while (got.find("\"x\"") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

// Distinct filters of one or two event types, leaving out Starting,
// StateChanged, ConfigSaved and DeviceRejected, which the tests use apart.
std::vector<std::string> distinctFilters(size_t n) {
  // Nine names give 9 single filters and 36 pairs, 45 in all. A larger n aborts, so the callers'
  // counts, which depend on kMaxEventSubscriptions, must stay within that.
  const char* names[] = {"ItemStarted",        "ItemFinished",      "DeviceConnected",
                         "DeviceDisconnected", "LocalIndexUpdated", "RemoteIndexUpdated",
                         "FolderSummary",      "FolderCompletion",  "FolderErrors"};
  std::vector<std::string> out;
  for (size_t a = 0; a < std::size(names); a++) {
    // Starting b at a gives a pair in one order only, as "X,Y" and "Y,X" would be the same mask.
    // For a = 0 the first filters are ItemStarted alone, then ItemStarted with ItemFinished.
    for (size_t b = a; b < std::size(names) && out.size() < n; b++) {
      out.push_back(a == b ? names[a] : std::string(names[a]) + "," + names[b]);
    }
  }
  if (out.size() != n) std::abort();
  return out;
}

TEST_F(EventsTest, AfterFortyFiltersANewOneIsServedAndGetsItsEvents) {
  const std::string all = "/rest/events?since=0&timeout=0";
  ASSERT_EQ(h.WithKey("GET", all).status, 200);
  // This becomes event 1 of the default stream; the check at the end relies on its still being
  // there.
  bus.Log(events::kStarting, json{});
  ASSERT_TRUE(eventually([&] { return parse(h.WithKey("GET", all)).size() == 1; }));
  // A poll waits on a filter of its own all the while (its buffer made
  // first: making one briefly sets a timer of its own).
  ASSERT_EQ(h.WithKey("GET", "/rest/events?events=ConfigSaved&timeout=0").status, 200);
  const size_t pending = clock.Pending();
  auto waiting = poll("/rest/events?events=ConfigSaved");
  // Declared after the future, so that a failed assertion advances the clock before the future's
  // destructor waits for the poll.
  endPolls unblock{clock};
  ASSERT_TRUE(clock.BlockUntilPending(pending + 1));

  for (const auto& q : distinctFilters(40)) {
    ASSERT_EQ(h.WithKey("GET", "/rest/events?timeout=0&events=" + q).status, 200) << q;
  }
  const std::string fresh = "/rest/events?events=DeviceRejected,StateChanged&timeout=0&since=0";
  // The first request makes the subscription, so it must come before the event is logged, or the
  // event would be missed.
  ASSERT_EQ(h.WithKey("GET", fresh).status, 200);
  bus.Log(events::kStateChanged, json{{"n", 1}});
  // Event 1 here, though it is the second in the default stream: numbers are counted per
  // subscription.
  EXPECT_TRUE(
      eventually([&] { return ids(parse(h.WithKey("GET", fresh))) == std::vector<int64_t>{1}; }));

  // The waiting poll kept its buffer, and the default stream its events
  // and numbering.
  bus.Log(events::kConfigSaved, json{{"n", 2}});
  auto got = parse(waiting.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"], json({{"n", 2}}));
  EXPECT_TRUE(eventually([&] { return parse(h.WithKey("GET", all)).size() == 3; }));
  // Starting, StateChanged and ConfigSaved in turn. A stream that had been dropped and made anew
  // would have lost the first and begun again at 1.
  EXPECT_EQ(ids(parse(h.WithKey("GET", all))), (std::vector<int64_t>{1, 2, 3}));
}

// Fills the subscription table and shows that the time of the last poll, not of creation, decides
// which filter is dropped.
TEST_F(EventsTest, TheFilterPolledLeastRecentlyMakesWay) {
  const std::string a = "/rest/events?events=Starting&timeout=0&since=0",
                    b = "/rest/events?events=StateChanged&timeout=0&since=0";
  ASSERT_EQ(h.WithKey("GET", a).status, 200);
  ASSERT_EQ(h.WithKey("GET", b).status, 200);
  bus.Log(events::kStarting, json{});
  bus.Log(events::kStateChanged, json{});
  // A is polled before B here, so at this point A is the older of the two. The later poll of A
  // turns that round.
  ASSERT_TRUE(eventually([&] { return parse(h.WithKey("GET", a)).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return parse(h.WithKey("GET", b)).size() == 1; }));
  // Every other place taken after them: the two start-up masks and more.
  ASSERT_EQ(h.WithKey("GET", "/rest/events?timeout=0").status, 200);
  ASSERT_EQ(h.WithKey("GET", "/rest/events/disk?timeout=0").status, 200);
  // Four places are taken already, by A, B, the default mask and the disk mask, so these fill the
  // table exactly.
  for (const auto& q : distinctFilters(kMaxEventSubscriptions - 4)) {
    ASSERT_EQ(h.WithKey("GET", "/rest/events?timeout=0&events=" + q).status, 200) << q;
  }
  // A is polled again; a new filter then takes B's place, whose events go.
  ASSERT_EQ(parse(h.WithKey("GET", a)).size(), 1u);
  ASSERT_EQ(h.WithKey("GET", "/rest/events?events=ConfigSaved&timeout=0").status, 200);
  EXPECT_EQ(parse(h.WithKey("GET", a)).size(), 1u);
  // B's request makes a new, empty subscription, so its old event is missing even with since=0.
  EXPECT_EQ(parse(h.WithKey("GET", b)), json::array());
}

TEST_F(EventsTest, FiltersBeingPolledAreNeverEvicted) {
  // The default and disk masks hold the other two places, so these filters leave none free.
  const auto filters = distinctFilters(kMaxEventSubscriptions - 2);
  // The buffers are made before the timers are counted, because making one sets a passing timer
  // that would upset the count.
  for (const auto& q : filters) {
    ASSERT_EQ(h.WithKey("GET", "/rest/events?timeout=0&events=" + q).status, 200) << q;
  }
  const size_t pending = clock.Pending();
  std::vector<std::future<http::testing::CurlResponse>> polls;
  for (const auto& q : filters) polls.push_back(poll("/rest/events?events=" + q));
  endPolls unblock{clock};
  // Once all these timers are set, no filter is idle and a new one has nothing to replace.
  ASSERT_TRUE(clock.BlockUntilPending(pending + filters.size()));

  const std::string other = "/rest/events?timeout=0&events=ConfigSaved";
  auto r = h.WithKey("GET", other);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "too many event subscriptions\n");
  // The start-up masks are never refused.
  EXPECT_EQ(h.WithKey("GET", "/rest/events?timeout=0").status, 200);
  EXPECT_EQ(h.WithKey("GET", "/rest/events/disk?timeout=0").status, 200);

  // Ends the waits, which leaves the filters idle. The filter refused above can then take the
  // place of one of them.
  clock.Advance(kDefaultPollTimeout);
  for (auto& p : polls) EXPECT_EQ(p.get().status, 200);
  EXPECT_EQ(h.WithKey("GET", other).status, 200);
}

class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override { h.Start(); }
  GUIHarness h;
};

// Lenient input is the rule here: an ID in lower case comes back in its canonical form, and a bad
// one is answered with 200 and an "error" field.
TEST_F(SvcTest, DeviceIDLangAndRandom) {
  const std::string id = testutil::testDeviceID().String();
  std::string lower = id;
  // The cast matters, as tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto r = h.WithKey("GET", "/rest/svc/deviceid?id=" + lower);
  EXPECT_EQ(parse(r), json({{"id", id}}));
  r = h.WithKey("GET", "/rest/svc/deviceid?id=garbage");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(parse(r).contains("error"));

  r = h.WithKey("GET", "/rest/svc/lang", {"Accept-Language: da, en-GB;q=0.8, en;q=0.7"});
  // Tags keep the header's order, lose their q weights and become lower case: "en-GB;q=0.8" gives
  // "en-gb". Without the header the list holds one empty string.
  EXPECT_EQ(parse(r), json({"da", "en-gb", "en"}));
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/svc/lang")), json({""}));

  // A missing, zero, negative or unreadable length falls back to 32. 1024 is the largest accepted,
  // and 1025 is refused rather than cut down.
  struct Case {
    std::string query;
    int status;
    size_t length;
  } cases[] = {{"", 200, 32},           {"?length=0", 200, 32}, {"?length=-3", 200, 32},
               {"?length=x", 200, 32},  {"?length=7", 200, 7},  {"?length=1024", 200, 1024},
               {"?length=1025", 400, 0}};
  for (const auto& c : cases) {
    r = h.WithKey("GET", "/rest/svc/random/string" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query;
    // The refusal is plain text, so it must not reach the JSON parser.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "length too large\n");
      continue;
    }
    const std::string s = parse(r)["random"];
    EXPECT_EQ(s.size(), c.length) << c.query;
    EXPECT_EQ(s.find_first_not_of(rand::kAlphabet), std::string::npos);
  }
}

TEST_F(SvcTest, StatisticsPassThrough) {
  auto& m = h.Model();
  // The expected JSON is made by calling the same callback again, so the test checks that the
  // values pass unchanged without spelling out their fields.
  m.onDeviceStatistics = [] { return std::map<std::string, stats::DeviceStatistics>{{"D", {}}}; };
  m.onFolderStatistics = [] { return std::map<std::string, stats::FolderStatistics>{{"f", {}}}; };
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/stats/device")), json(m.onDeviceStatistics()));
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/stats/folder")), json(m.onFolderStatistics()));
}

TEST_F(SvcTest, VersionsAndRestore) {
  auto& m = h.Model();
  m.onGetFolderVersions = [](const std::string& f)
      -> base::Result<std::map<std::string, std::vector<versioner::FileVersion>>> {
    // Any folder but "f" fails as missing, which the server must turn into a 500 with the error's
    // text.
    if (f != "f") return base::Fail(model::errFolderMissing);
    return std::map<std::string, std::vector<versioner::FileVersion>>{
        {"a", {{base::Time::Unix(10).UTC(), base::Time::Unix(5).UTC(), 3}}}};
  };
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/folder/versions?folder=f")),
            json::parse(R"({"a":[{"versionTime":"1970-01-01T00:00:10Z",
                                  "modTime":"1970-01-01T00:00:05Z","size":3}]})"));
  auto r = h.WithKey("GET", "/rest/folder/versions?folder=g");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no such folder\n");

  std::map<std::string, base::Time> asked;
  m.onRestoreFolderVersions = [&](const std::string& f, const std::map<std::string, base::Time>& v)
      -> base::Result<std::map<std::string, std::string>> {
    if (f != "f") return base::Fail(model::errFolderMissing);
    // Records what reached the model, so the test can tell a parsed request from one refused
    // before the call.
    asked = v;
    std::map<std::string, std::string> failed;
    // A version that can't be restored is reported by file name in the returned map, while a
    // missing folder fails the whole call.
    if (v.contains("bad")) failed["bad"] = "no such version";
    return failed;
  };
  r = h.PostWithKey("/rest/folder/versions?folder=f", R"({"a":"1970-01-01T00:00:10Z"})");
  EXPECT_EQ(parse(r), json::object());
  EXPECT_EQ(asked.at("a").UnixSec(), 10);
  r = h.PostWithKey("/rest/folder/versions?folder=f",
                    R"({"a":"1970-01-01T00:00:10Z","bad":"1970-01-01T00:00:11Z"})");
  EXPECT_EQ(parse(r), json({{"bad", "no such version"}}));
  // A cut-off object, a string that is no time, a number for a time and an array for the object.
  // The record is cleared before each, so its staying empty proves the model wasn't called.
  for (const char* body : {"{", R"({"a":"yesterday"})", R"({"a":5})", "[]"}) {
    asked.clear();
    r = h.PostWithKey("/rest/folder/versions?folder=f", body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_TRUE(asked.empty());
  }
  r = h.PostWithKey("/rest/folder/versions?folder=g", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no such folder\n");
}

TEST_F(SvcTest, PullErrorPages) {
  auto& m = h.Model();
  m.onPullErrors = [](const std::string& f) -> base::Result<std::vector<model::FileError>> {
    if (f != "f") return base::Fail(model::errFolderNotRunning);
    std::vector<model::FileError> errs;
    // Makes p0 to p24, so a path's number is its index in the unpaged list.
    for (int i = 0; i < 25; i++) errs.push_back({"p" + std::to_string(i), "e"});
    return errs;
  };
  // Pages count from 1: page 3 of 10 starts at index 20 and has five entries, while page 4 would
  // start at 30, past the end, and gives null. With the largest 64-bit values the start index
  // would overflow if simply multiplied, yet the answer must still be null.
  struct Case {
    std::string query;
    std::vector<std::string> paths;  // empty: null
  } cases[] = {
      {"page=3&perpage=10", {"p20", "p21", "p22", "p23", "p24"}},
      {"page=4&perpage=10", {}},
      {"page=9223372036854775807&perpage=10", {}},
      {"page=9223372036854775807&perpage=9223372036854775807", {}},
      {"page=2&perpage=24", {"p24"}},
  };
  for (const auto& c : cases) {
    auto j = parse(h.WithKey("GET", "/rest/folder/pullerrors?folder=f&" + c.query));
    EXPECT_EQ(j["folder"], "f");
    if (c.paths.empty()) {
      EXPECT_TRUE(j["errors"].is_null()) << c.query;
      continue;
    }
    std::vector<std::string> got;
    for (const auto& e : j["errors"]) got.push_back(e["path"]);
    EXPECT_EQ(got, c.paths) << c.query;
  }
  // Without paging parameters all 25 come at once.
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/folder/pullerrors?folder=f"))["errors"].size(), 25u);
  auto r = h.WithKey("GET", "/rest/folder/pullerrors?folder=g");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "folder is not running\n");
}

TEST(PeerCompletionTest, AveragesConnectedDevices) {
  GUIHarness h;
  h.Cfg().GUI.Debugging = true;
  protocol::DeviceID a = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 1));
  protocol::DeviceID b = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 2));
  const auto own = testutil::testDeviceID();
  for (const char* id : {"f1", "f2"}) {
    config::FolderConfiguration f;
    f.ID = id;
    f.Path = h.Dir() / id;
    f.Devices = std::vector<config::FolderDeviceConfiguration>{{own}, {a}, {b}};
    // The list is created only when absent; doing so on each turn would drop the folder added
    // before.
    if (!h.Cfg().Folders) h.Cfg().Folders.emplace();
    h.Cfg().Folders->push_back(f);
  }
  h.Start();
  auto conn = std::make_shared<modelview::testing::FakeConnection>(a);
  h.Model().onConnection =
      [&](const protocol::DeviceID& d) -> std::shared_ptr<modelview::Connection> {
    // Only a is connected. The completion callback answers for any device, so the zeros expected
    // for b and the own device must come from their having no connection.
    return d == a ? conn : nullptr;
  };
  h.Model().onCompletion = [](const protocol::DeviceID&, const std::string& f) {
    return model::FolderCompletion{.CompletionPct = f == "f1" ? 50 : 75.9};
  };
  auto r = h.WithKey("GET", "/rest/debug/peerCompletion");
  ASSERT_EQ(r.status, 200) << r.body;
  // For a the mean of 50 and 75.9 is 62.95, and the answer is 62: the fraction is cut off, not
  // rounded.
  EXPECT_EQ(parse(r), json({{a.String(), 62}, {b.String(), 0}, {own.String(), 0}}));
}

}  // namespace
}  // namespace tw::tarnwick

namespace tw::tarnwick {
namespace {

// Stands in for the process-wide profiler. It refuses a second start while running and puts the
// number of starts into the profile text, so a test can tell which run a download came from.
class fakeProfiler final : public profilerView {
 public:
  base::Error StartCPUProfile() override {
    if (running) return ErrCPUProfileRunning;
    running = true;
    starts++;
    return {};
  }
  base::Result<std::string> StopCPUProfile() override {
    running = false;
    return "cpu profile " + std::to_string(starts);
  }
  base::Result<std::string> HeapProfile() override { return "heap profile"; }
  // Atomic because the test reads it while a request on another thread starts or stops the
  // profile.
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
};

TEST(ProfileTest, DownloadsWaitedOnTheClock) {
  const char* oldTZ = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards the old pointer is
  // tested only for null.
  const std::string savedTZ = oldTZ ? oldTZ : "";
  // POSIX offsets count westward, which is why minus two means east. A zone other than UTC makes
  // local and UTC file names differ.
  setenv("TZ", "UTC-2", 1);  // two hours east
  tzset();
  base::FakeClock clock(base::Time::Unix(1767225600 + 3 * 3600 + 4 * 60 + 5, 0));  // 03:04:05Z
  fakeProfiler prof;
  GUIHarness h;
  h.Cfg().GUI.Debugging = true;
  auto deps = h.Deps();
  deps.clock = &clock;
  deps.profiler = &prof;
  h.Start(std::move(deps));
  // Named after the local time of the request.
  auto fileName = [&](const char* kind) {
    // Reads the clock when called, so the expected name must be built before the clock moves.
    return "attachment; filename=tarnwick-" + std::string(kind) + "-linux-" +
           std::string(base::Arch()) + "-" + Build().Version + "-" +
           clock.Now().Local().Format("150405") + ".pprof";
  };
  EXPECT_TRUE(fileName("cpu").ends_with("-050405.pprof"));  // 05:04:05 local

  // An absent or unreadable duration gives 30 s. Five minutes is still accepted; the next test has
  // 5m1s refused.
  struct Case {
    std::string query;
    base::Duration wait;
  } cases[] = {
      {"?duration=5s", base::Seconds(5)}, {"?duration=2m", base::Minutes(2)},
      {"?duration=5m", base::Minutes(5)}, {"", base::Seconds(30)},
      {"?duration=x", base::Seconds(30)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken before the request, as the name carries its start time: the first ends in 050405 and,
    // after 5 s have passed, the second in 050410.
    const std::string name = fileName("cpu");
    auto f = std::async(std::launch::async,
                        [&] { return h.WithKey("GET", "/rest/debug/cpuprof" + c.query); });
    ASSERT_TRUE(clock.BlockUntilPending(1));
    EXPECT_TRUE(prof.running);
    clock.Advance(c.wait - base::Milliseconds(1));
    // One millisecond short of the end, the wait's timer must still be pending and the profiler
    // running.
    EXPECT_EQ(clock.Pending(), 1u);
    EXPECT_TRUE(prof.running);
    clock.Advance(base::Milliseconds(1));
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    // The count rises by one per case, so each request started the profiler exactly once.
    EXPECT_EQ(r.body, "cpu profile " + std::to_string(++n));
    EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Get("Content-Disposition"), name);
  }

  auto r = h.WithKey("GET", "/rest/debug/heapprof");
  EXPECT_EQ(r.body, "heap profile");
  EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Get("Content-Disposition"), fileName("heap"));

  // An unset TZ and an empty one mean different zones, so the variable is removed if it wasn't
  // there before. The last tzset makes the C library read it again.
  if (oldTZ) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Leaves the profiler dependency alone, so real pprof data is served, though the length of the
// profile still follows the fake clock.
TEST(ProfileTest, TheProcessProfilerServesPprofWithinTheRulings) {
  base::FakeClock clock;
  GUIHarness h;
  auto deps = h.Deps();
  deps.clock = &clock;
  h.Start(std::move(deps));
  for (const char* p : {"/rest/debug/cpuprof?duration=1s", "/rest/debug/heapprof"}) {
    auto r = h.WithKey("GET", p);
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body, "Debugging disabled\n") << p;
  }
  // Debugging is switched on in the configuration of the running server, and the requests after it
  // are served without a restart.
  auto gui = h.Wrapper()->GUI();
  gui.Debugging = true;
  ASSERT_FALSE(h.Wrapper()->SetGUI(gui).err);

  // Both exceed the limit and are refused before any wait, so the clock needn't move.
  for (const char* d : {"10m", "5m1s"}) {
    auto r = h.WithKey("GET", std::string("/rest/debug/cpuprof?duration=") + d);
    EXPECT_EQ(r.status, 400) << d;
    EXPECT_EQ(r.body, std::string(kCPUProfileTooLong) + "\n") << d;
  }
  const std::string name = "attachment; filename=tarnwick-cpu-linux-" + std::string(base::Arch()) +
                           "-" + Build().Version + "-" + clock.Now().Local().Format("150405") +
                           ".pprof";
  auto first = std::async(std::launch::async,
                          [&] { return h.WithKey("GET", "/rest/debug/cpuprof?duration=1s"); });
  // Makes sure the first profile is under way, or the second request might win and the first be
  // refused.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // One at a time: the second is told so at once.
  auto second = h.WithKey("GET", "/rest/debug/cpuprof?duration=1s");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, ErrCPUProfileRunning.Text() + "\n");
  clock.Advance(base::Seconds(1));
  auto r = first.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Get("Content-Disposition"), name);
  auto p = testutil::decodePprof(r.body);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sample_type_size(), 2);
  // pprof stores names as indexes into a string table, so the type has to be looked up there.
  EXPECT_EQ(p->string_table(static_cast<int>(p->sample_type(1).type())), "cpu");
  EXPECT_EQ(p->period(), 10'000'000);

  r = h.WithKey("GET", "/rest/debug/heapprof");
  // Heap profiles depend on the build. Without them the request must fail with a 500 and the
  // reason, not an empty download.
  if (heapProfilesBuiltIn()) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.Get("Content-Disposition"),
                ::testing::HasSubstr("filename=tarnwick-heap-linux-"));
    p = testutil::decodePprof(r.body);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->string_table(static_cast<int>(p->sample_type(1).type())), "inuse_space");
  } else {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrNoHeapProfiles.Text() + "\n");
  }
}

}  // namespace
}  // namespace tw::tarnwick

/*
 * Checks the global discovery client from parsing its URL to announcing, against a fake server on
 * loopback and a fake clock. The fixture builds each client through NewGlobal, runs Serve on a
 * thread of its own when a test needs announcements, and counts what the server records. Timed
 * tests keep one order: wait for the request, wait until the loop sits on the clock again, then
 * advance. Schedules run on the fake clock, while request time-outs and the polling loops run in
 * real time.
 */
#include "discover/global.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "discover/global_internal.h"
#include "httpclient/fakeserver.h"
#include "httpclient/testca.h"

namespace tw::discover {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

// The device most tests look up. Its ID comes from three bytes and not from a certificate in use
// here, so it also serves as a pin that the server cannot prove.
const protocol::DeviceID kPeer = protocol::NewDeviceID(std::vector<uint8_t>{1, 2, 3});

TEST(ParseOptions, Table) {
  const std::string other = kPeer.String();
  struct Case {
    std::string url;
    std::string server;  // empty when it fails
    serverOptions opts;
    std::string err;
  };
  // Giving an id turns insecure on by itself, since the pin then stands in for the chain; an empty
  // id does not. The value "false" switches an option off, while "0" leaves it on. Plain http
  // needs both insecure and noannounce, and with only one of them the error names the other.
  // Without a scheme the error text ends in a blank.
  const Case cases[] = {
      {"https://d.example/v2/?id=" + other + "&noannounce",
       "https://d.example/v2/",
       {.insecure = true, .noAnnounce = true, .id = other}},
      {"https://d.example/v2/?insecure=false", "https://d.example/v2/", {}},
      {"https://d.example/?insecure", "https://d.example/", {.insecure = true}},
      {"https://d.example/?insecure=0", "https://d.example/", {.insecure = true}},
      {"https://d.example/?nolookup&noannounce=false", "https://d.example/", {.noLookup = true}},
      {"https://d.example/v2/?id=#frag", "https://d.example/v2/#frag", {}},
      {"http://d.example/?insecure&noannounce",
       "http://d.example/",
       {.insecure = true, .noAnnounce = true}},
      {"http://d.example/?insecure", "", {}, "http without noannounce not supported"},
      {"http://d.example/?noannounce", "", {}, "http without insecure not supported"},
      {"ftp://d.example/", "", {}, "unsupported scheme ftp"},
      {"d.example/v2", "", {}, "unsupported scheme "},
  };
  for (const auto& c : cases) {
    auto got = parseOptions(c.url);
    if (c.server.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Text(), c.err) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
    EXPECT_EQ(got->first, c.server) << c.url;
    EXPECT_TRUE(got->second == c.opts) << c.url;
  }
}

TEST(NewGlobal, NamesTheServerAndRefusesABadID) {
  auto cert = httpclient::testing::SelfSigned();
  auto g = NewGlobal("https://d.example/v2/?id=" + kPeer.String() + "&noannounce", cert, nullptr);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ((*g)->String(), "global@https://d.example/v2/");
  EXPECT_FALSE((*g)->Error());  // never announces: never "not announced"

  // The expected text is taken from the ID parser itself, so this checks that its error is passed
  // on unchanged, whatever its wording.
  auto bad = NewGlobal("https://d.example/?id=NOT-AN-ID", cert, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), protocol::DeviceIDFromString("NOT-AN-ID").error().Text());
}

// The lock is needed because a test may call Set while the announcing thread reads the addresses.
// Both getters give the same list, so a test does not depend on which one the client asks.
class fakeLister : public AddressLister {
 public:
  std::vector<std::string> AllAddresses() const override { return ExternalAddresses(); }
  std::vector<std::string> ExternalAddresses() const override {
    std::lock_guard lk(mu_);
    return addrs_;
  }
  void Set(std::vector<std::string> a) {
    std::lock_guard lk(mu_);
    addrs_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> addrs_;
};

// A discovery server on 127.0.0.1 with a device certificate, asking for
// client certificates, and a client for it on the fake clock.
class GlobalTest : public ::testing::Test {
 protected:
  // The initialisers depend on the order of the fields: serverID_ and srv_ both read serverCert_,
  // which must therefore be declared before them.
  GlobalTest()
      : deviceCert_(httpclient::testing::SelfSigned("device")),
        serverCert_(httpclient::testing::SelfSigned("server")),
        serverID_(protocol::NewDeviceID(serverCert_.Leaf())),
        srv_({.certificate = serverCert_, .requestClientCertificate = true}) {}

  // The serving thread uses the clock, the bus and the server, so it has to be joined before the
  // fields are destroyed.
  ~GlobalTest() override { StopServe(); }

  std::shared_ptr<globalClient> Client(const std::string& query,
                                       base::Duration timeout = kGlobalRequestTimeout) {
    return ClientAt(srv_.URL("/v2/") + query, timeout);
  }
  std::shared_ptr<globalClient> ClientAt(const std::string& url, base::Duration timeout) {
    auto g = NewGlobal(url, deviceCert_, lister_,
                       {.clock = &clock_, .bus = &bus_, .requestTimeout = timeout});
    if (!g) ADD_FAILURE() << g.error().Text();
    // The cast gives tests access to EventsSeen, which is not an override of the finder interface.
    return std::static_pointer_cast<globalClient>(*g);
  }
  // Opens the query with "?", so further options have to be appended with "&".
  std::string Pinned() const { return "?id=" + serverID_.String(); }

  // Call it once per test: assigning to serve_ while it is still joinable would terminate the
  // program. The thread holds its own reference to the client.
  void StartServe(std::shared_ptr<globalClient> g) {
    served_ = g;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serve_ = std::thread([g, ctx = ctx] { g->Serve(ctx); });
  }
  void StopServe() {
    // Does nothing when no thread was started or it was already joined. Cancelling comes first, as
    // the join would otherwise wait for a loop that has no reason to end.
    if (!serve_.joinable()) return;
    cancel_();
    serve_.join();
  }
  // Waits (in real time) until the server has seen n requests.
  void WaitRequests(size_t n) {
    // Gives up after 5000 naps of 1 ms, at least five seconds. The final check is for equality, so
    // a surplus request fails as well as a missing one.
    for (int i = 0; i < 5000 && srv_.Requests().size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(srv_.Requests().size(), n);
  }
  // Waits until the announcement loop waits on the clock again.
  void WaitIdle() { ASSERT_TRUE(clock_.BlockUntilPending(1)); }
  // Advances the clock by d and checks that exactly `want` requests were
  // made in total afterwards.
  void AdvanceExpect(base::Duration d, size_t want) {
    // Call WaitIdle first when a timer is expected to fire: a wait that begins only after the
    // advance would count from the later time and come due too late.
    clock_.Advance(d);
    WaitRequests(want);
    // Give a request that should not happen the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(srv_.Requests().size(), want) << "after advancing " << d.Seconds() << "s";
  }

  base::FakeClock clock_;
  events::Logger bus_{clock_};
  std::shared_ptr<fakeLister> lister_ = std::make_shared<fakeLister>();
  tlsutil::Certificate deviceCert_;
  tlsutil::Certificate serverCert_;
  protocol::DeviceID serverID_;
  FakeServer srv_;
  std::shared_ptr<globalClient> served_;
  std::function<void()> cancel_;
  std::thread serve_;
};

TEST_F(GlobalTest, LookupAsksForTheDeviceWithoutClientCertificate) {
  srv_.Respond({.body = R"({"addresses":["tcp://192.0.2.1:22000","relay://r:1"]})"});
  auto g = Client(Pinned() + "&noannounce");
  auto got = g->Lookup(kPeer);
  ASSERT_TRUE(got) << got.error().err.Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"tcp://192.0.2.1:22000", "relay://r:1"}));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v2/?device=" + kPeer.String());
  // The server does ask for a client certificate, so an empty list shows that lookups withhold it,
  // unlike announcements.
  EXPECT_TRUE(reqs[0].clientCertificates.empty());
}

TEST_F(GlobalTest, LookupFailuresAndHowLongTheyHold) {
  struct Case {
    FakeResponse resp;
    std::string err;  // prefix of the error text
    std::optional<base::Duration> cacheFor;
  };
  // Only a positive whole number in Retry-After sets cacheFor; "0" and "soon" leave it empty. The
  // empty prefix of the "not json" case matches any text, so there only the failure itself is
  // checked.
  const Case cases[] = {
      {{.status = 404, .headers = {{"Retry-After", "120"}}}, "404 Not Found", base::Seconds(120)},
      {{.status = 404, .headers = {{"Retry-After", "0"}}}, "404 Not Found", std::nullopt},
      {{.status = 404, .headers = {{"Retry-After", "soon"}}}, "404 Not Found", std::nullopt},
      {{.status = 500}, "500 Internal Server Error", std::nullopt},
      {{.body = "not json"}, "", std::nullopt},
      {{.body = "[]"}, "json: cannot unmarshal array", std::nullopt},
  };
  auto g = Client(Pinned() + "&noannounce");
  for (const auto& c : cases) {
    srv_.Respond(c.resp);
    auto got = g->Lookup(kPeer);
    ASSERT_FALSE(got) << c.resp.status << " " << c.resp.body;
    EXPECT_TRUE(got.error().err.Text().starts_with(c.err)) << got.error().err.Text();
    EXPECT_EQ(got.error().cacheFor, c.cacheFor) << c.err;
  }
}

TEST_F(GlobalTest, FrontKeepsAFailedServerQuietAsLongAsItAsks) {
  struct Case {
    std::string retryAfter;
    base::Duration quiet;
  };
  // "120" is passed on as two minutes. The other two values give no cacheFor, and the front then
  // stays quiet for one minute.
  const Case cases[] = {
      {"120", base::Minutes(2)}, {"0", base::Minutes(1)}, {"x", base::Minutes(1)}};
  for (const auto& c : cases) {
    // A new server and a new front for each case start the request count and the cache from
    // nothing, though the clock runs on. It presents serverCert_, so the same pin fits.
    FakeServer srv({.certificate = serverCert_});
    srv.Respond({.status = 404, .headers = {{"Retry-After", c.retryAfter}}});
    auto mux = NewCachingMux({.clock = &clock_});
    mux->Add(ClientAt(srv.URL("/v2/") + Pinned() + "&noannounce", kGlobalRequestTimeout),
             kGlobalCacheTime, kGlobalNegCacheTime);
    EXPECT_TRUE(mux->Lookup(kPeer)->empty());
    // For "120" the second lookup comes at 119 s and is answered without a request; the third
    // comes at exactly 120 s and asks again.
    clock_.Advance(c.quiet - base::Seconds(1));
    mux->Lookup(kPeer);
    EXPECT_EQ(srv.Requests().size(), 1u) << "Retry-After " << c.retryAfter;
    clock_.Advance(base::Seconds(1));
    mux->Lookup(kPeer);
    EXPECT_EQ(srv.Requests().size(), 2u) << "Retry-After " << c.retryAfter;
  }
}

TEST_F(GlobalTest, LookupAnswerIsBoundedAtOneMebibyte) {
  // A valid answer padded with blanks to exactly the limit, then one more.
  std::string answer = R"({"addresses":["tcp://192.0.2.1:22000"]})";
  // JSON allows blanks after the value, so the padded text still parses and only its length is
  // under test.
  answer.resize(kMaxLookupAnswerBytes, ' ');
  auto g = Client(Pinned() + "&noannounce");
  srv_.Respond({.body = answer});
  auto at = g->Lookup(kPeer);
  ASSERT_TRUE(at) << at.error().err.Text();
  EXPECT_EQ(at->size(), 1u);
  srv_.Respond({.body = answer + " "});
  auto over = g->Lookup(kPeer);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error().err, httpclient::ErrBodyTooLarge));
  // A body without an end must still make the lookup return with a failure.
  srv_.Respond({.endless = true});
  EXPECT_FALSE(g->Lookup(kPeer));
}

TEST_F(GlobalTest, PinnedServerMustProveItsDeviceID) {
  // The pin is a well-formed ID but belongs to another device, so the URL is accepted and the
  // mismatch shows only on connecting.
  const std::string wrong = "?id=" + kPeer.String();
  auto g = Client(wrong);
  auto got = g->Lookup(kPeer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().err.Text(), "security: incorrect device id");
  // Addresses first: with none, the first announcement would clear the error.
  lister_->Set({"tcp://192.0.2.1:22000"});
  StartServe(g);
  // The announcement fails the same way, before anything is sent.
  for (int i = 0; i < 5000 && g->Error().Text() == "not announced"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(g->Error().Text(), "security: incorrect device id");
  EXPECT_TRUE(srv_.Requests().empty());

  // This server has no certificate and speaks plain http. The URL is accepted because noannounce
  // is given and the id implies insecure, which leaves the pin check to refuse the connection.
  FakeServer plain;
  auto p =
      ClientAt(plain.URL("/v2/") + "?noannounce&id=" + serverID_.String(), kGlobalRequestTimeout);
  auto notTLS = p->Lookup(kPeer);
  ASSERT_FALSE(notTLS);
  EXPECT_EQ(notTLS.error().err.Text(), "security: not TLS");
}

TEST_F(GlobalTest, NoLookupClientRefusesForAnHour) {
  // Announcing stays enabled here, but Serve is not started, so any request recorded would come
  // from the lookup.
  auto g = Client("?nolookup");
  auto got = g->Lookup(kPeer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().err.Text(), "lookups not supported");
  EXPECT_EQ(got.error().cacheFor, base::Hours(1));
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(GlobalTest, VerifyingClientTrustsOnlyTheAuthority) {
  httpclient::testing::TestCA ca;
  ca.InstallAsDefault();
  FakeServer trusted({.certificate = ca.Issue()});
  // An empty address list is a successful answer, not a failure.
  trusted.Respond({.body = R"({"addresses":[]})"});
  auto ok = ClientAt(trusted.URL("/v2/") + "?noannounce", kGlobalRequestTimeout)->Lookup(kPeer);
  EXPECT_TRUE(ok) << ok.error().err.Text();
  // srv_ is self-signed.
  auto refused = Client("?noannounce")->Lookup(kPeer);
  EXPECT_FALSE(refused);
}

TEST_F(GlobalTest, ServerThatNeverAnswersFailsAtTheTimeOut) {
  srv_.Respond({.hang = true});
  auto g = Client(Pinned() + "&noannounce", base::Milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto got = g->Lookup(kPeer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error().err, httpclient::ErrTimeout)) << got.error().err.Text();
  // The limit of 3 s lies well above the 300 ms asked for and below the default of 5 s, so the
  // test fails if the client ignores its option.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(kGlobalRequestTimeout, base::Seconds(5));
}

TEST_F(GlobalTest, AnnouncesWithTheDeviceCertificateAndFollowsTheServersIntervals) {
  // Each request is answered by the next script entry.
  std::vector<FakeResponse> script = {
      {.status = 204, .headers = {{"Reannounce-After", "600"}}}, {.status = 200}, {.status = 503},
      {.status = 503, .headers = {{"Retry-After", "42"}}},       {.status = 204},
  };
  // Atomic because the handler may run on another thread than the test. Requests beyond the script
  // get its last entry again.
  std::atomic<size_t> next{0};
  srv_.Handle([&](const RecordedRequest&) { return script[std::min(next++, script.size() - 1)]; });
  lister_->Set({"tcp://192.0.2.1:22000", "tcp://198.51.100.2:22000"});
  auto g = Client(Pinned());
  EXPECT_EQ(g->Error().Text(), "not announced");
  StartServe(g);
  WaitRequests(1);
  auto first = srv_.Requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v2/");
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(first.body),
            nlohmann::json({{"addresses", {"tcp://192.0.2.1:22000", "tcp://198.51.100.2:22000"}}}));
  ASSERT_EQ(first.clientCertificates.size(), 1u);
  EXPECT_EQ(protocol::NewDeviceID(first.clientCertificates[0]),
            protocol::NewDeviceID(deviceCert_.Leaf()));

  // A recorded request does not mean that its answer has been handled. Once the loop waits on the
  // clock again, the error state is settled and the next timer is set.
  WaitIdle();
  EXPECT_FALSE(g->Error());
  AdvanceExpect(base::Seconds(599), 1);
  AdvanceExpect(base::Seconds(1), 2);  // Reannounce-After 600
  WaitIdle();
  AdvanceExpect(base::Minutes(30) - base::Seconds(1), 2);
  AdvanceExpect(base::Seconds(1), 3);  // 2xx without it: 30 min
  WaitIdle();
  EXPECT_EQ(g->Error().Text(), "503 Service Unavailable");
  AdvanceExpect(base::Minutes(5), 4);  // 503 without Retry-After: 5 min
  WaitIdle();
  // 41 s and 1 s add up to the 42 s asked for. The 204 that follows clears the error left by the
  // two 503 answers.
  AdvanceExpect(base::Seconds(41), 4);
  AdvanceExpect(base::Seconds(1), 5);  // Retry-After 42
  WaitIdle();
  EXPECT_FALSE(g->Error());
}

TEST_F(GlobalTest, NothingToAnnounceSendsNothingAndLooksAgainIn5Minutes) {
  auto g = Client(Pinned());
  StartServe(g);
  // The error starts as "not announced" and clears after the first round although nothing was
  // sent.
  for (int i = 0; i < 5000 && g->Error(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(g->Error());
  WaitIdle();
  // Set after the first round and without an event on the bus, so only the five-minute timer can
  // bring the new address to the server.
  lister_->Set({"tcp://192.0.2.1:22000"});
  AdvanceExpect(base::Minutes(5) - base::Seconds(1), 0);
  AdvanceExpect(base::Seconds(1), 1);
}

TEST_F(GlobalTest, BurstOfAddressChangesGivesOneAnnouncementAfterTheLast) {
  lister_->Set({"tcp://192.0.2.1:22000"});
  auto g = Client(Pinned());
  StartServe(g);
  WaitRequests(1);
  WaitIdle();
  for (int i = 1; i <= 3; i++) {
    bus_.Log(events::kListenAddressesChanged, {});
    // The event must be taken before the clock moves, or its delay would start a second late.
    for (int w = 0; w < 5000 && g->EventsSeen() < i; w++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(g->EventsSeen(), i);
    if (i < 3) AdvanceExpect(base::Seconds(1), 1);
  }
  // The events fall at 0, 1 and 2 s and each restarts a delay of 2 s. Nothing is sent at 2 s,
  // where the first would have come due, nor at 3 s; the one announcement goes out at 4 s.
  AdvanceExpect(base::Seconds(1), 1);
  AdvanceExpect(base::Seconds(1), 2);
}

TEST_F(GlobalTest, NoAnnounceClientWaitsAndStopIsIdempotent) {
  lister_->Set({"tcp://192.0.2.1:22000"});
  auto g = Client(Pinned() + "&noannounce");
  std::thread t([&] { g->Serve(base::Background()); });
  // Stop may run before Serve has begun on the other thread, and Serve must return even then. The
  // background context is not cancelled, so the join would hang otherwise.
  g->Stop();
  t.join();
  g->Stop();
  EXPECT_TRUE(srv_.Requests().empty());
  EXPECT_FALSE(g->Error());
}

}  // namespace
}  // namespace tw::discover

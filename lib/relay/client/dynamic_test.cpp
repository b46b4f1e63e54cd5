/*
 * Tests the pool client from decoding a document up to whole runs against fake relays and pools.
 * The first two tests call decodePoolDocument and relayAddressesOrder directly. The others build a
 * client through poolClient, where serving replaces both fetch and probe, or through poolClientAt,
 * which replaces the probe but fetches over HTTP. Where a relay has to stay joined, ServingPool
 * runs Serve on another thread and stops it at the end of the scope; tests that expect Serve to
 * return by itself call it directly.
 */
#include "relay/client/dynamic.h"

#include <gtest/gtest.h>

#include <future>

#include "httpclient/testca.h"
#include "relay/testing/fakepool.h"
#include "relay/testing/fakerelay.h"

namespace tw::relay::client {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::FakeRelay;

const tlsutil::Certificate& device() { return Cert("device", 6); }
tw::protocol::DeviceID deviceID() { return tw::protocol::NewDeviceID(device().Leaf()); }

std::unique_ptr<FakeRelay> startRelay() {
  auto r = FakeRelay::Start({.cert = Cert("relay", 2)});
  if (!r) base::Bug("fake relay: " + r.error().Text());
  return std::move(*r);
}

// Puts the URLs in without JSON escaping, so they must hold no quote or backslash.
std::string poolOf(const std::vector<std::string>& urls) {
  std::string doc = R"({"relays": [)";
  for (size_t i = 0; i < urls.size(); i++) {
    doc += (i ? "," : "") + std::string(R"({"url": ")") + urls[i] + R"("})";
  }
  return doc + "]}";
}

// body runs anew at each fetch, which lets a test count fetches; whatever it captures by reference
// must outlive the client's Serve. The probe answers 0 seconds without connecting, so all relays
// share the first bucket.
ClientOptions serving(std::function<base::Result<std::string>()> body) {
  return {.fetch = [body](const std::string&, const base::Context&) { return body(); },
          .probe = [](const util::URL&) { return base::Result<base::Duration>(base::Seconds(0)); }};
}

// The null queue makes the client create one, and so close it when Serve ends. The host in the URL
// is not contacted, as the callers pass options with a fetch of their own.
std::shared_ptr<RelayClient> poolClient(ClientOptions opts) {
  auto c = NewClient(*util::ParseURL("dynamic+https://pool.invalid/endpoint"), device(), nullptr,
                     base::Seconds(10), std::move(opts));
  if (!c) base::Bug(c.error().Text());
  return *c;
}

TEST(PoolDocument, DecodesRelayURLsInAnyLetterCaseAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"lower case",
       R"({"relays":[{"url":"relay://a:1"},{"url":"relay://b:2","x":1}]})",
       {"relay://a:1", "relay://b:2"},
       true},
      {"other cases",
       R"({"Relays":[{"URL":"relay://a:1"},{"Url":"relay://b:2"}],"other":3})",
       {"relay://a:1", "relay://b:2"},
       true},
      {"empty list", R"({"relays":[]})", {}, true},
      {"no list", R"({})", {}, true},
      {"not JSON", "<html>", {}, false},
      {"not an object", "[]", {}, false},
      {"list of texts", R"({"relays":["relay://a:1"]})", {}, false},
      {"url not a text", R"({"relays":[{"url":1}]})", {}, false},
      {"too long", std::string(kMaxPoolDocumentBytes + 1, ' '), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePoolDocument(c.body);
    // An assertion rather than an expectation: got is dereferenced below for its list, which a
    // failed decode does not have.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // The longest document still decodes.
  std::string longest = R"({"relays":[]})";
  // JSON allows blanks after the value, so padding brings the document to exactly the limit. The
  // "too long" case above is one byte more.
  longest.resize(kMaxPoolDocumentBytes, ' ');
  EXPECT_TRUE(decodePoolDocument(longest));
}

TEST(PoolOrder, BucketsOf50MillisecondsShuffledInside) {
  const std::map<std::string, base::Result<base::Duration>> latency{
      {"relay://fail:1", base::Fail(base::NewError("refused"))},
      {"relay://r51:1", base::Milliseconds(51)},
      {"relay://r12:1", base::Milliseconds(12)},
      {"relay://r48:1", base::Milliseconds(48)},
  };
  // at() throws for an address missing from the table, so the test would also fail if "::not a
  // url" reached the probe.
  auto probe = [&](const util::URL& u) { return latency.at(u.String()); };
  const std::vector<std::string> addrs{"relay://fail:1", "relay://r51:1", "relay://r12:1",
                                       "relay://r48:1", "::not a url"};
  std::set<std::string> firsts;
  // Fixed seeds keep the shuffles repeatable, and sixteen of them give both orders of a two-relay
  // bucket the chance to turn up.
  for (int64_t seed = 1; seed <= 16; seed++) {
    rand::PseudoRandom rng(seed);
    auto got = relayAddressesOrder(addrs, probe, rng);
    ASSERT_EQ(got.size(), 5u);
    // 12 and 48 ms share bucket 0 in either order, 51 ms is alone in bucket 1, and the refused
    // probe and the unparsable text both count as 1 hour. Comparing pairs as sets leaves the
    // shuffle free.
    EXPECT_EQ((std::set<std::string>{got[0], got[1]}),
              (std::set<std::string>{"relay://r12:1", "relay://r48:1"}));
    EXPECT_EQ(got[2], "relay://r51:1");
    EXPECT_EQ((std::set<std::string>{got[3], got[4]}),
              (std::set<std::string>{"relay://fail:1", "::not a url"}));
    firsts.insert(got[0]);
  }
  EXPECT_EQ(firsts.size(), 2u) << "both orders of the first bucket occur";
}

TEST(PoolClient, EveryWayOfFindingNoRelayIsRecorded) {
  // The replaced probe reports this relay as reachable too, so the failure comes from the connect
  // of the relay's own client.
  const std::string dead = "relay://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> body;
    std::string want;
  } cases[] = {
      {"empty list", [] { return base::Result<std::string>(R"({"relays":[]})"); },
       "could not find a connectable relay"},
      {"only unreachable relays",
       [&] {
         return base::Result<std::string>(poolOf({dead, dead}));
       },
       "could not find a connectable relay"},
      {"failed fetch", [] { return base::Result<std::string>(base::Fail(base::NewError("boom"))); },
       "boom"},
      {"undecodable", [] { return base::Result<std::string>("nope"); },
       "pool document: invalid JSON"},
      {"oversized",
       [] { return base::Result<std::string>(std::string(kMaxPoolDocumentBytes + 1, ' ')); },
       "pool document exceeds 10485760 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = poolClient(serving(c.body));
    // Taken before Serve, which closes this queue and puts a fresh one in its place. Asked for
    // afterwards, Invitations() would give the open one, and Recv would have nothing to report.
    auto queue = client->Invitations();
    client->Serve();
    EXPECT_EQ(client->Error().Text(), c.want);
    EXPECT_EQ(queue->Recv().error(), base::ErrChanClosed);
    EXPECT_EQ(client->Latency(), base::Hours(1));
    EXPECT_EQ(client->URI(), nullptr);
  }
}

struct ServingPool {
  explicit ServingPool(std::shared_ptr<RelayClient> c) : client(std::move(c)) {
    // The thread holds its own shared_ptr, so the client lives until its Serve has returned.
    done = std::async(std::launch::async, [cl = client] { cl->Serve(); });
  }
  ~ServingPool() {
    // Stop has to come before the wait: a Serve whose relay stays connected would not return by
    // itself.
    client->Stop();
    done.wait();
  }
  bool Ended() { return done.wait_for(10s) == std::future_status::ready; }
  std::shared_ptr<RelayClient> client;
  std::future<void> done;
};

TEST(PoolClient, ADroppedRelayLeadsToTheNextWithoutANewFetch) {
  auto relay = startRelay();
  std::atomic<int> fetches{0};
  auto client = poolClient(serving([&] {
    fetches++;
    // The same relay twice gives the client two attempts from a single document.
    return base::Result<std::string>(poolOf({relay->URL(), relay->URL()}));
  }));
  ServingPool s(client);
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  auto first = client->URI();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->String(), relay->URL());
  relay->Drop(deviceID());
  // Waits by count, since being joined does not tell the second registration from the first.
  ASSERT_TRUE(relay->WaitJoins(deviceID(), 2));
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  std::shared_ptr<const util::URL> second;
  // Polls for up to about a second, as the relay may see the join before the client shows its new
  // URI. Holding first keeps the old object alive, so a new one cannot get its address and the
  // pointer comparison is sound.
  for (int i = 0; i < 1000 && (second = client->URI()) == first; i++) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "a new registration is a new URL object";
  // The last relay of the list gone: the list is used up.
  relay->Drop(deviceID());
  ASSERT_TRUE(s.Ended());
  EXPECT_EQ(client->Error().Text(), "could not find a connectable relay");
  EXPECT_EQ(fetches, 1);
}

TEST(PoolClient, AStopDuringANonLastRelayRecordsNothingButDuringTheLastTheListIsUsedUp) {
  auto relay = startRelay();
  for (int listed : {2, 1}) {
    SCOPED_TRACE(listed);
    std::vector<std::string> urls(static_cast<size_t>(listed), relay->URL());
    auto client = poolClient(serving([&] { return base::Result<std::string>(poolOf(urls)); }));
    ServingPool s(client);
    ASSERT_TRUE(relay->WaitJoined(deviceID()));
    client->Stop();
    client->Stop();
    ASSERT_TRUE(s.Ended());
    // With two relays listed, the loop comes round to its stop check and records an empty error.
    // With one there is no further turn, so the loop ends as if the list had been tried in vain.
    EXPECT_EQ(client->Error().Text(), listed == 2 ? "" : "could not find a connectable relay");
    // Waits for the device to be gone from the relay, which both rounds share; otherwise the next
    // WaitJoined could be met by this registration.
    ASSERT_TRUE(relay->WaitJoined(deviceID(), false));
  }
  // A stop before Serve ends it at once, without a fetch.
  std::atomic<int> fetches{0};
  auto client = poolClient(serving([&] {
    fetches++;
    return base::Result<std::string>(poolOf({relay->URL()}));
  }));
  // No thread is needed here: Serve returns at its first check of the stop signal, before the
  // fetch that would raise the count.
  client->Stop();
  client->Serve();
  EXPECT_EQ(fetches, 0);
}

// The pool fetched through the process's HTTP client.
ClientOptions realFetch() {
  // fetch stays empty, which makes Serve fall back to fetchPoolDocument; the probe is still
  // replaced.
  return {.probe = [](const util::URL&) { return base::Result<base::Duration>(base::Seconds(0)); }};
}

std::shared_ptr<RelayClient> poolClientAt(const std::string& pool) {
  auto c = NewClient(*util::ParseURL(pool), device(), nullptr, base::Seconds(10), realFetch());
  if (!c) base::Bug(c.error().Text());
  return *c;
}

TEST(PoolFetch, GetsThePoolURLWithItsPathAndQueryOverHTTP) {
  auto relay = startRelay();
  testing::FakePool pool;
  pool.SetRelays({relay->URL()});
  auto client = poolClientAt(pool.URL("/endpoint?x=1&y=a%20b"));
  ServingPool s(client);
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  auto requests = pool.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Compared as raw text, so decoding "%20" or reordering the query on the way would show.
  EXPECT_EQ(requests[0].target, "/endpoint?x=1&y=a%20b");
  EXPECT_FALSE(requests[0].tls);
}

TEST(PoolFetch, AnHTTPSPoolMustBeTrustedAndItsDocumentBounded) {
  auto relay = startRelay();
  httpclient::testing::TestCA ca;
  // Comes before the fetches: the first and third pools present certificates from this CA, and the
  // second a self-signed one that it did not issue.
  ca.InstallAsDefault();
  {
    testing::FakePool trusted(ca.Issue());
    trusted.SetRelays({relay->URL()});
    auto client = poolClientAt(trusted.URL());
    ServingPool s(client);
    ASSERT_TRUE(relay->WaitJoined(deviceID()));
    ASSERT_EQ(trusted.Requests().size(), 1u);
    EXPECT_TRUE(trusted.Requests()[0].tls);
  }
  {
    testing::FakePool stranger(httpclient::testing::SelfSigned("pool"));
    stranger.SetRelays({relay->URL()});
    auto client = poolClientAt(stranger.URL());
    client->Serve();
    EXPECT_NE(client->Error().Text().find("certificate"), std::string::npos)
        << client->Error().Text();
    // The certificate is refused during the TLS handshake, before a request could be sent.
    EXPECT_TRUE(stranger.Requests().empty());
  }
  {
    testing::FakePool oversized(ca.Issue());
    // A failing status still carries a document, whose size is what counts.
    oversized.SetBody(std::string(kMaxPoolDocumentBytes + 1, ' '), 503);
    auto client = poolClientAt(oversized.URL());
    client->Serve();
    EXPECT_EQ(client->Error().Text(), "pool document exceeds 10485760 bytes");
  }
  // One join in all, from the trusted pool: the two failed fetches led to no relay.
  EXPECT_EQ(relay->Joins(deviceID()), 1);
}

}  // namespace
}  // namespace tw::relay::client

/*
 * Drives the relay client against a fake relay on the loopback address and checks how Serve ends,
 * what Error then holds and what reaches the invitation queue. Each test starts a relay, makes a
 * client for one fixed device certificate and, where the client has to stay joined, runs Serve on
 * a second thread. The relay and the client share nothing but the connection, so a test waits for
 * the relay to report the join before it sends, drops or stops anything. The tests use real time,
 * except the one about silence, which moves a fake clock by hand.
 */
#include "relay/client/static.h"

#include <gtest/gtest.h>

#include <future>

#include "net/listener.h"
#include "relay/testing/fakerelay.h"

namespace tw::relay::client {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::FakeRelay;
using testing::FakeRelayOptions;

const tlsutil::Certificate& device() { return Cert("device", 1); }
const tlsutil::Certificate& relayCert() { return Cert("relay", 2); }
tw::protocol::DeviceID deviceID() { return tw::protocol::NewDeviceID(device().Leaf()); }

// An empty certificate in the options is replaced by relayCert(), so a pin computed from that
// certificate matches unless a case brings its own.
std::unique_ptr<FakeRelay> startRelay(FakeRelayOptions o = {}) {
  if (o.cert.Empty()) o.cert = relayCert();
  auto r = FakeRelay::Start(std::move(o));
  if (!r) base::Bug("fake relay: " + r.error().Text());
  return std::move(*r);
}

// Every client presents device(), which is why deviceID() is the ID the tests ask the relay about.
// A null clock is handed on as it is.
std::shared_ptr<RelayClient> newClient(const std::string& url, base::Clock* clock = nullptr,
                                       base::Duration timeout = base::Seconds(10)) {
  auto u = util::ParseURL(url);
  if (!u) base::Bug(u.error().Text());
  auto c = NewClient(*u, device(), nullptr, timeout, {.clock = clock});
  if (!c) base::Bug(c.error().Text());
  return *c;
}

// A client's Serve on a thread of its own.
struct Serving {
  explicit Serving(std::shared_ptr<RelayClient> c) : client(std::move(c)) {
    // The lambda holds its own shared_ptr, so the client outlives the Serve call even if the test
    // lets go of it first. The async policy forces a real thread; a deferred call would not start
    // until somebody waited for it.
    done = std::async(std::launch::async, [cl = client] { cl->Serve(); });
  }
  // Stop has to come before the wait. A failed ASSERT leaves the test while Serve may still be
  // running, and waiting first would then hang the whole run.
  ~Serving() {
    client->Stop();
    done.wait();
  }
  // False means that the limit passed with Serve still running; the thread is left alone and the
  // destructor ends it.
  bool Ended(std::chrono::milliseconds limit = 10s) {
    return done.wait_for(limit) == std::future_status::ready;
  }
  std::shared_ptr<RelayClient> client;
  std::future<void> done;
};

// Each case makes the relay or the pin unacceptable in one way and expects Serve to return without
// a Stop. The pin cases append their query to an unpinned URL, because the URL must carry the
// wrong ID and not the relay's own.
TEST(StaticClient, RefusedRelaysEndServeWithTheReason) {
  const auto rid = tw::protocol::NewDeviceID(relayCert().Leaf());
  const auto other = tw::protocol::NewDeviceID(Cert("other", 3).Leaf());
  const auto twoCerts = testing::ChainOfTwo(relayCert(), Cert("other", 3));
  struct Case {
    const char* name;
    FakeRelayOptions relay;
    std::string query;  // appended to the relay's unpinned URL
    std::string want;   // the recorded error's beginning
  } cases[] = {
      {"relay full", {.joinAnswer = protocol::RelayFull{}}, "", "relay full"},
      {"refused join",
       {.joinAnswer = protocol::Response{.Code = 1, .Message = "go away"}},
       "",
       "Incorrect response code 1: go away"},
      {"no application protocol", {.alpn = false}, "", "protocol negotiation error"},
      {"pin that is no device ID",
       {},
       "/?id=nonsense",
       "relay address contains invalid verification id: "},
      {"pin of another device",
       {},
       "/?id=" + other.String(),
       "relay id does not match. Expected " + other.String() + " got " + rid.String()},
      {"two certificates and a pin",
       {.cert = twoCerts},
       "/?id=" + rid.String(),
       "unexpected certificate count: 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = startRelay(c.relay);
    auto client = newClient(relay->URL(false) + c.query);
    client->Serve();  // returns by itself
    // rfind with position 0 can match at the start alone, so this is a prefix test. It lets the
    // case with the invalid verification id leave out the parser's own words after the colon.
    EXPECT_EQ(client->Error().Text().rfind(c.want, 0), 0u) << client->Error().Text();
    // A refused join must not count as a join, so this holds even for the two cases in which the
    // relay does answer the request.
    EXPECT_EQ(relay->Joins(deviceID()), 0);
    EXPECT_TRUE(client->Invitations()->TryRecv() == std::nullopt);
  }
}

// The same chain of two certificates fails above when the URL carries a pin; without one, neither
// the count nor the ID stands in the way of joining.
TEST(StaticClient, WithoutAPinAnyCertificateIsAccepted) {
  auto relay = startRelay({.cert = testing::ChainOfTwo(relayCert(), Cert("other", 3))});
  Serving s(newClient(relay->URL(false)));
  EXPECT_TRUE(relay->WaitJoined(deviceID()));
}

// Nothing has to listen on port 1, since the clients are made but Serve is not called. The scheme
// alone decides between the error and a staticClient.
TEST(StaticClient, OnlyRelayURLsAndPoolsMakeClients) {
  auto u = util::ParseURL("tcp://127.0.0.1:1");
  auto c = NewClient(*u, device(), nullptr, base::Seconds(1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Unsupported scheme: tcp://127.0.0.1:1");
  auto r = util::ParseURL("relay://127.0.0.1:1");
  auto sc = NewClient(*r, device(), nullptr, base::Seconds(1));
  ASSERT_TRUE(sc);
  EXPECT_NE(dynamic_cast<staticClient*>(sc->get()), nullptr);
}

TEST(StaticClient, PingsKeepItJoinedAndTwoMinutesOfSilenceDropIt) {
  testing::Logs logs;
  base::FakeClock clock;
  auto relay = startRelay();
  auto client = newClient(relay->URL(), &clock);
  Serving s(client);
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  // The fake clock moves when told to, so the test first makes sure that something is waiting on
  // it.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // Three hours of a ping a minute.
  for (int i = 1; i <= 180; i++) {
    ASSERT_FALSE(relay->Send(deviceID(), protocol::Ping{}));
    // Waiting for the i-th pong proves that the client has handled this ping before time moves on.
    // Otherwise the clock could run ahead of the connection and the client would see a silence
    // that the relay did not cause.
    ASSERT_TRUE(relay->WaitPongs(deviceID(), i)) << "ping " << i;
    clock.Advance(base::Minutes(1));
  }
  EXPECT_TRUE(dynamic_cast<staticClient&>(*client).StatusOK());
  // One join in three hours shows that the client stayed on its first connection and did not drop
  // and return.
  EXPECT_EQ(relay->Joins(deviceID()), 1);

  // The last ping went out at minute 179 and the loop then moved the clock to 180, which is one
  // minute of silence. This step reaches 181, two minutes after the ping, and the client gives up.
  clock.Advance(base::Minutes(1));
  ASSERT_TRUE(s.Ended()) << logs.Dump();
  // A timeout ends Serve without a recorded error, unlike a relay that hangs up. The log line
  // below is where it shows.
  EXPECT_FALSE(client->Error()) << client->Error().Text();
  EXPECT_FALSE(dynamic_cast<staticClient&>(*client).StatusOK());
  EXPECT_TRUE(relay->WaitJoined(deviceID(), false));
  EXPECT_EQ(logs.Count({"timed out"}), 1u);
  EXPECT_EQ(logs.Count({"INFO: Disconnected from relay relay://127.0.0.1:"}), 1u);
}

TEST(StaticClient, AnUnexpectedMessageDropsTheRelay) {
  testing::Logs logs;
  auto relay = startRelay();
  auto client = newClient(relay->URL());
  Serving s(client);
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  // Send gives an error that is empty on success. A Response is a well-formed message, so it is
  // its arrival after the join that ends the connection, not a decoding failure.
  ASSERT_FALSE(relay->Send(deviceID(), protocol::Response{.Code = 3, .Message = "huh"}));
  ASSERT_TRUE(s.Ended());
  EXPECT_EQ(
      logs.Count({"Relay: protocol error: unexpected message %v Response{Code:3 Message:\"huh\"}"}),
      1u)
      << logs.Dump();
}

TEST(StaticClient, InvitationsWithoutAnAddressCarryTheRelays) {
  auto relay = startRelay();
  auto client = newClient(relay->URL());
  // The queue is fetched before Serve starts and used for all three invitations, so they must all
  // arrive on this one queue.
  auto queue = client->Invitations();
  Serving s(client);
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  const auto peer = tw::protocol::NewDeviceID(Cert("other", 3).Leaf());
  // The three ways to say that the relay's own address is meant: no bytes, an all-zero IPv4
  // address and an all-zero IPv6 address.
  for (const auto& address :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>(16, 0)}) {
    ASSERT_TRUE(relay->Invite(deviceID(), peer, true, address));
    // The deadline runs on the real clock, so a lost invitation fails the test after ten seconds
    // and does not block it.
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    auto inv = queue->Recv(ctx);
    cancel();
    ASSERT_TRUE(inv) << inv.error().Text();
    // The client has filled in the loopback address of the relay, in the 4-byte form even when the
    // invitation carried 16 zero bytes.
    EXPECT_EQ(inv->Address, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(inv->Port, relay->SessionPort());
    EXPECT_TRUE(inv->ServerSocket);
    EXPECT_EQ(inv->From, std::vector<uint8_t>(peer.Bytes().begin(), peer.Bytes().end()));
  }
}

TEST(StaticClient, StopEndsServeBeforeDuringAndTwiceAndReplacesTheQueue) {
  auto relay = startRelay();
  {
    // Before Serve: Stop returns, and Serve then ends at once.
    auto client = newClient(relay->URL());
    client->Stop();
    client->Serve();
    // The client did not even connect: a Stop that comes first is remembered by the later Serve.
    EXPECT_EQ(relay->Accepted(), 0);
  }
  {
    // While joined.
    auto client = newClient(relay->URL());
    auto first = client->Invitations();
    Serving s(client);
    ASSERT_TRUE(relay->WaitJoined(deviceID()));
    client->Stop();
    ASSERT_TRUE(s.Ended(5s));
    // A second Stop, with Serve already over, has to return as well. The Serving destructor adds a
    // third.
    client->Stop();
    EXPECT_FALSE(client->Error()) << client->Error().Text();
    // The old queue is closed, so a reader blocked on it wakes with an error, while Invitations
    // now hands out a different, open queue.
    EXPECT_EQ(first->Recv().error(), base::ErrChanClosed);
    auto fresh = client->Invitations();
    EXPECT_NE(fresh, first);
    EXPECT_FALSE(fresh->Closed());
  }
  {
    // While the relay stalls the handshake.
    auto silent = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(silent);
    // Nobody accepts or answers on this listener, so the client can connect but gets no handshake
    // reply. The five-minute timeout is far above the five seconds allowed below, so an early end
    // must come from Stop.
    auto client = newClient("relay://127.0.0.1:" + std::to_string((*silent)->Port()), nullptr,
                            base::Minutes(5));
    Serving s(client);
    std::this_thread::sleep_for(50ms);  // let it reach the handshake
    const auto start = std::chrono::steady_clock::now();
    client->Stop();
    ASSERT_TRUE(s.Ended(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(client->Error()) << client->Error().Text();
  }
}

TEST(StaticClient, ARelayThatHangsUpIsRecorded) {
  auto relay = startRelay();
  auto client = newClient(relay->URL());
  Serving s(client);
  ASSERT_TRUE(relay->WaitJoined(deviceID()));
  relay->Drop(deviceID());
  ASSERT_TRUE(s.Ended());
  // Hanging up is the relay's doing and is recorded, whereas Stop leaves the error empty. The
  // measured latency remains readable after the connection is gone.
  EXPECT_TRUE(client->Error());
  EXPECT_GT(client->Latency(), base::Duration());
}

}  // namespace
}  // namespace tw::relay::client

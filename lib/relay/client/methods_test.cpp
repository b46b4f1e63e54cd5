/*
 * Runs both exchanges against a fake relay on the loopback interface. startRelay brings the relay
 * up, and Joined keeps a listening client registered there for the length of a test, so that a
 * request for its id has a device to reach. The failure tests instead script the relay's answers,
 * compare the whole error text and count connections, to see that none is opened needlessly or
 * left open. The last test puts a bare socket in the relay's place.
 */
#include "relay/client/methods.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "net/ip.h"
#include "relay/client/client.h"
#include "relay/protocol/protocol.h"
#include "relay/testing/fakerelay.h"

namespace tw::relay::client {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::FakeRelay;
using testing::FakeRelayOptions;

const tlsutil::Certificate& dialing() { return Cert("dialing", 4); }
const tlsutil::Certificate& listening() { return Cert("listening", 5); }
tw::protocol::DeviceID idOf(const tlsutil::Certificate& c) {
  return tw::protocol::NewDeviceID(c.Leaf());
}

// An empty certificate is replaced by the one that FailuresNameTheCause asks for again to know the
// relay's id. Null when the relay cannot start, which the IPv6 test takes as a reason to skip.
std::unique_ptr<FakeRelay> startRelay(FakeRelayOptions o = {}) {
  if (o.cert.Empty()) o.cert = Cert("relay", 2);
  auto r = FakeRelay::Start(std::move(o));
  return r ? std::move(*r) : nullptr;
}

util::URL url(const std::string& s) { return *util::ParseURL(s); }

// The listening device, joined at the relay while it lives.
struct Joined {
  // Serve blocks for as long as the client is registered, so it gets a thread of its own. ok tells
  // whether the relay saw the listening id join; tests check it before they ask for an invitation.
  explicit Joined(FakeRelay& relay) {
    auto c = NewClient(url(relay.URL()), listening(), nullptr, base::Seconds(10));
    if (!c) base::Bug(c.error().Text());
    client = *c;
    served = std::async(std::launch::async, [cl = client] { cl->Serve(); });
    ok = relay.WaitJoined(idOf(listening()));
  }
  ~Joined() {
    // Has to come before the wait: a healthy Serve returns only after a stop.
    client->Stop();
    served.wait();
  }
  std::shared_ptr<RelayClient> client;
  std::future<void> served;
  bool ok = false;
};

TEST(GetInvitationFromRelay, AJoinedDeviceGivesAnInvitationWithTheRelaysAddress) {
  auto relay = startRelay();
  Joined peer(*relay);
  ASSERT_TRUE(peer.ok);
  auto inv =
      GetInvitationFromRelay(url(relay->URL()), idOf(listening()), dialing(), base::Seconds(10));
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_EQ(inv->Address, (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(inv->Port, relay->SessionPort());
  EXPECT_FALSE(inv->ServerSocket);
  // The device at the other end got the matching one.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
  // The client's serve thread waits in Send until this Recv takes the invitation. The 10-second
  // context turns a lost one into a failed assertion instead of a hang.
  auto theirs = peer.client->Invitations()->Recv(ctx);
  cancel();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->Key, inv->Key);
  EXPECT_TRUE(theirs->ServerSocket);
  auto from = idOf(dialing());
  EXPECT_EQ(theirs->From, std::vector<uint8_t>(from.Bytes().begin(), from.Bytes().end()));
}

TEST(GetInvitationFromRelay, FailuresNameTheCause) {
  auto relay = startRelay();
  // For the wrong pin case: the URL there names the dialing device's id while the relay presents
  // its own certificate, so the error must expect the former and report this one.
  const auto rid = idOf(Cert("relay", 2));
  struct Case {
    const char* name;
    std::string url;
    std::optional<protocol::Message> answer;
    std::string want;
  } cases[] = {
      {"another scheme, never dialed",
       "tcp://127.0.0.1:" + std::to_string(relay->Port()),
       {},
       "Unsupported relay scheme: tcp"},
      {"not registered there", relay->URL(), {}, "Incorrect response code 1: not connected"},
      {"even a code 0 response", relay->URL(), protocol::Response{.Code = 0, .Message = "ok"},
       "Incorrect response code 0: ok"},
      {"another message", relay->URL(), protocol::Ping{},
       "protocol error: unexpected message Ping{}"},
      {"wrong pin",
       relay->URL(false) + "/?id=" + idOf(dialing()).String(),
       {},
       "relay id does not match. Expected " + idOf(dialing()).String() + " got " + rid.String()},
  };
  // Accepted keeps counting over the cases: it must stay 0 after the tcp one and then reach 1, 2,
  // 3 and 4, which shows that the scheme is checked before dialing.
  int dialed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->SetConnectAnswer(c.answer);
    auto inv = GetInvitationFromRelay(url(c.url), idOf(listening()), dialing(), base::Seconds(10));
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().Text(), c.want);
    if (c.url.rfind("relay:", 0) == 0) dialed++;
    EXPECT_EQ(relay->Accepted(), dialed);
  }
}

TEST(JoinSession, TwoJoinsOfOneSessionCarryEachOthersBytes) {
  auto relay = startRelay();
  Joined peer(*relay);
  ASSERT_TRUE(peer.ok);
  auto mine =
      GetInvitationFromRelay(url(relay->URL()), idOf(listening()), dialing(), base::Seconds(10));
  ASSERT_TRUE(mine);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
  auto theirs = peer.client->Invitations()->Recv(ctx);
  cancel();
  ASSERT_TRUE(theirs);
  // The joins run side by side, so the test does not depend on the relay answering one before the
  // other arrives. get comes before the assertions because the thread refers to the local theirs.
  auto other = std::async(std::launch::async, [&] { return JoinSession(*theirs); });
  auto a = JoinSession(*mine);
  auto b = other.get();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  const std::vector<uint8_t> hello{'h', 'i'};
  ASSERT_FALSE((*a)->Write(hello));
  std::vector<uint8_t> got(2);
  ASSERT_FALSE(base::ReadFull(**b, got));
  EXPECT_EQ(got, hello);
}

TEST(JoinSession, OnlyACodeZeroResponseGivesTheConnection) {
  auto relay = startRelay();
  protocol::SessionInvitation inv{.Key = std::vector<uint8_t>(32, 9),
                                  .Address = {127, 0, 0, 1},
                                  .Port = static_cast<uint16_t>(relay->SessionPort())};
  struct Case {
    const char* name;
    protocol::Message answer;
    std::string want;  // empty: joined
  } cases[] = {
      {"code 1", protocol::Response{.Code = 1, .Message = "nope"},
       "Incorrect response code 1: nope"},
      {"not a response", protocol::Ping{}, "protocol error: expecting response got Ping{}"},
      {"code 0", protocol::Response{.Code = 0, .Message = "success"}, ""},
  };
  // Counts failed joins only: 1 after code 1, 2 after the Ping. The code 0 case adds none, since
  // its connection stays open.
  int closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->SetSessionAnswer(c.answer);
    auto conn = JoinSession(inv, base::Milliseconds(200));
    if (!c.want.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), c.want);
      EXPECT_TRUE(relay->WaitSessionsClosed(++closed)) << "the failed join's connection is closed";
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    // The join's deadline is gone: a read waits past it.
    auto read = std::async(std::launch::async, [&] {
      uint8_t b[1];
      return (*conn)->Read(b);
    });
    // A deadline left from the join would end the read after about 200 ms, well inside these 400.
    // The Close below then wakes the read, which must report ErrClosed.
    EXPECT_EQ(read.wait_for(400ms), std::future_status::timeout);
    (void)(*conn)->Close();
    auto r = read.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), net::ErrClosed);
  }
}

TEST(JoinSession, AnIPv6SessionAddressIsDialedInBrackets) {
  auto relay = startRelay({.host = "::1"});
  if (!relay) GTEST_SKIP() << "no IPv6 loopback here";
  relay->SetSessionAnswer(protocol::Response{});
  protocol::SessionInvitation inv{.Key = {1},
                                  .Address = std::vector<uint8_t>(15, 0),
                                  .Port = static_cast<uint16_t>(relay->SessionPort())};
  // Fifteen zero bytes and a 1 make ::1, the IPv6 loopback address in its 16-byte form.
  inv.Address.push_back(1);
  auto conn = JoinSession(inv);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr(), "[::1]:" + std::to_string(relay->SessionPort()));
}

TEST(JoinSession, ASessionAddressThatNeverAnswersIsGivenUpInTime) {
  // A listener whose accept queue is full: further connects get no answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  // Non-blocking, so that connects which cannot complete return at once. Their results do not
  // matter, as they only fill the queue.
  for (int i = 0; i < 3; i++) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  protocol::SessionInvitation inv{.Key = {1}, .Address = {127, 0, 0, 1}, .Port = ntohs(a.sin_port)};
  const auto start = std::chrono::steady_clock::now();
  auto conn = JoinSession(inv, base::Milliseconds(300));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), net::ErrDeadline)) << conn.error().Text();
  // The join was given 300 ms; 5 s leaves room for a slow machine and is still far below the
  // system's usual connect time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

}  // namespace
}  // namespace tw::relay::client

/*
 * Runs real beacons on real sockets, over loopback or a veth pair in network namespaces, and
 * checks delivery, dropped datagrams, restarts and recorded errors. Running serves a beacon on its
 * own thread, fakeNetwork supplies the interface list, and sendRaw injects datagrams from outside.
 * UDP loses whatever arrives before the reader is bound, so the tests repeat probes or wait for a
 * log line before relying on a reader. The network, clock and log capture are declared before the
 * beacons that use them, so they are destroyed after them.
 */
#include "beacon/beacon.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "logger/logger.h"
#include "netns/netns.h"

namespace tw::beacon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

std::vector<uint8_t> v4(std::initializer_list<uint8_t> b) { return b; }

std::vector<std::string> texts(const std::vector<net::IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(Bcast, BroadcastAddressesAndDestinations) {
  const osutil::IPNet lan{v4({192, 168, 1, 10}), v4({255, 255, 255, 0})};
  const osutil::IPNet lan2{v4({10, 1, 2, 3}), v4({255, 255, 0, 0})};
  const osutil::IPNet loopback{v4({127, 0, 0, 1}), v4({255, 0, 0, 0})};
  const osutil::IPNet linkLocal{v4({169, 254, 3, 4}), v4({255, 255, 0, 0})};
  // Sixteen bytes without the ::ffff: prefix, so this counts as real IPv6 and gives no
  // destination.
  const osutil::IPNet v6{std::vector<uint8_t>(16, 0x20), std::vector<uint8_t>(16, 0xff)};
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192, mapped[13] = 168, mapped[14] = 7, mapped[15] = 9;
  const osutil::IPNet mappedNet{mapped, v4({255, 255, 255, 0})};

  EXPECT_EQ(net::IPFromBytes(bcast(lan))->String(), "192.168.1.255");
  EXPECT_EQ(net::IPFromBytes(bcast(mappedNet))->String(), "192.168.7.255")
      << "a 4-byte mask applies to the last 4 bytes";

  struct Row {
    const char* name;
    std::vector<osutil::IPNet> addrs;
    std::vector<std::string> want;
  } rows[] = {
      {"one network", {loopback, lan}, {"192.168.1.255"}},
      {"two networks", {lan, v6, lan2}, {"192.168.1.255", "10.1.255.255"}},
      {"only loopback and link-local", {loopback, linkLocal, v6}, {"255.255.255.255"}},
      {"16-byte IPv4 form", {mappedNet}, {"192.168.7.255"}},
      {"nothing", {}, {"255.255.255.255"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts(broadcastDestinations(row.addrs)), row.want);
  }
}

// Collects the lines of the "beacon" facility while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback runs on whichever thread logs, so lines_ is guarded by mu_.
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    // Dropped datagrams and supervisor messages are logged at debug level and would not arrive
    // without this.
    logger::DefaultLogger().SetDebug("beacon", true);
  }
  ~LogCapture() {
    logger::DefaultLogger().SetDebug("beacon", false);
    // Detaches the callback, which holds this, before the members it uses are destroyed.
    logger::DefaultLogger().SetOutput(nullptr);
  }
  // Waits up to 10 real seconds. Lines captured earlier count as well, so a text logged before the
  // call is found at once.
  bool WaitFor(std::string_view text, int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return count(text) >= times; });
  }
  int Count(std::string_view text) {
    std::lock_guard lk(mu_);
    return count(text);
  }

 private:
  // Counts lines, not occurrences within a line. The caller must hold mu_.
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A UDP port free at the moment.
int freeUDPPort(int family) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // The address and port are zero, so the kernel picks a free port, which getsockname then reads
  // back. Closing the socket releases it for the beacon.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  ::close(fd);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Only the loopback interface, or none at all, or a failing list.
class fakeNetwork final : public Network {
 public:
  base::Result<std::vector<NetInterface>> Interfaces() const override {
    // With emptyFirst = 1 the first call compares 0 < 1 and returns no interfaces; the second
    // compares 1 < 1 and returns lo.
    if (calls++ < emptyFirst) return std::vector<NetInterface>{};
    return std::vector<NetInterface>{
        NetInterface{"lo",
                     static_cast<int>(::if_nametoindex("lo")),
                     IFF_UP | IFF_LOOPBACK,
                     {osutil::IPNet{v4({127, 0, 0, 1}), v4({255, 0, 0, 0})}}}};
  }
  // A plain int read on beacon threads, so it must be set before the beacon runs.
  int emptyFirst = 0;
  mutable std::atomic<int> calls{0};
};

// A beacon served on a thread of its own while this lives.
class Running {
 public:
  explicit Running(std::shared_ptr<Interface> b) : beacon(std::move(b)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, because the thread reads ctx_ as soon as it runs.
    thread_ = std::thread([this] { (void)beacon->Serve(ctx_); });
  }
  ~Running() { stop(); }
  // Can be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    cancel_();
    beacon->Stop();
    thread_.join();
  }
  const std::shared_ptr<Interface> beacon;

 private:
  base::Context ctx_;
  std::function<void()> cancel_;
  std::thread thread_;
};

std::unique_ptr<Running> run(std::shared_ptr<Interface> b) {
  return std::make_unique<Running>(std::move(b));
}

// Gives up after d of real time, even when the beacon itself runs on a fake clock, so a lost
// datagram fails the test instead of hanging it.
base::Result<recv> recvWithin(Interface& b, base::Duration d = base::Seconds(10)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), d, base::RealClock());
  auto r = b.Recv(ctx);
  cancel();
  return r;
}

// Keeps a pointer to n, which must outlive the beacon. The fixed destination is needed because
// broadcastDestinations skips loopback and would fall back to 255.255.255.255.
Options loopbackOptions(const Network& n, base::Clock* clock = nullptr) {
  return Options{.network = &n,
                 .destinations =
                     [](const std::vector<osutil::IPNet>&) {
                       return std::vector<net::IP>{*net::ParseIP("127.0.0.1")};
                     },
                 .clock = clock};
}

// Sends n one-byte datagrams (0, 1, …) to the port on loopback.
void sendRaw(int port, int n, int family = AF_INET) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  }
  // Each payload is its own index, so a test can tell which datagrams arrived and in what order.
  // Send errors are ignored, as callers probe until something is received.
  for (int i = 0; i < n; i++) {
    uint8_t b = static_cast<uint8_t>(i);
    ::sendto(fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ::close(fd);
}

TEST(Broadcast, ADatagramReachesTheOtherBeaconWithItsSource) {
  fakeNetwork n;
  const int port = freeUDPPort(AF_INET);
  auto a = run(NewBroadcast(port, loopbackOptions(n)));
  auto b = run(NewBroadcast(port, loopbackOptions(n)));
  // The reader that binds second fails (no address reuse); its writer
  // still sends, to the other.
  Running* sender = nullptr;
  // Polls for up to 10 seconds, since which of the two readers loses the port depends on thread
  // timing.
  for (int i = 0; i < 1000 && !sender; i++) {
    if (a->beacon->Error()) sender = a.get();
    if (b->beacon->Error()) sender = b.get();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(sender, nullptr);
  EXPECT_THAT(sender->beacon->Error().Text(), HasSubstr("address already in use"));
  Running* receiver = sender == a.get() ? b.get() : a.get();
  ASSERT_FALSE(sender->beacon->Send({1, 2, 3}));
  auto got = recvWithin(*receiver->beacon);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->data, ElementsAre(1, 2, 3));
  EXPECT_THAT(got->src, ::testing::StartsWith("127.0.0.1:"));
  // The writer sends from a socket of its own, so the source port is not the beacon's port.
  EXPECT_NE(got->src, "127.0.0.1:" + std::to_string(port)) << "the writer's own port";
  EXPECT_FALSE(receiver->beacon->Error());
}

TEST(Broadcast, AFullOutboxDropsFurtherDatagrams) {
  LogCapture logs;
  fakeNetwork n;
  const int port = freeUDPPort(AF_INET);
  auto b = run(NewBroadcast(port, loopbackOptions(n)));
  // Probe until the reader is bound.
  bool bound = false;
  // Datagrams sent before the bind are lost, so each round sends a new one and waits 20 ms for it.
  for (int i = 0; i < 500 && !bound; i++) {
    sendRaw(port, 1);
    bound = recvWithin(*b->beacon, base::Milliseconds(20)).has_value();
  }
  ASSERT_TRUE(bound);
  // Empties the outbox of leftover probes, so that all 16 places are free for the next step.
  while (recvWithin(*b->beacon, base::Milliseconds(20))) {
  }
  // Sends 17 datagrams with the values 0 to 16. The first 16 fill the outbox and the last is
  // dropped.
  sendRaw(port, kOutboxSize + 1);
  // Nothing may be received before the drop is logged, or a freed place would let the 17th
  // datagram in.
  ASSERT_TRUE(logs.WaitFor("dropping message"));
  for (size_t i = 0; i < kOutboxSize; i++) {
    auto got = recvWithin(*b->beacon);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(got->data, ElementsAre(i));
  }
  EXPECT_FALSE(recvWithin(*b->beacon, base::Milliseconds(50)).has_value());
  EXPECT_EQ(logs.Count("dropping message"), 1);
}

TEST(Broadcast, ATakenPortFailsTheReaderAndRestartsBackOff) {
  LogCapture logs;
  fakeNetwork n;
  base::FakeClock clock;
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Binds port 0 on all addresses and keeps the socket open, so the beacon's reader cannot bind
  // the same port.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  auto b = run(NewBroadcast(port, loopbackOptions(n, &clock)));
  // Two failures restart at once; the third waits a minute.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(logs.Count("failed: bind: address already in use"), 3);
  EXPECT_THAT(b->beacon->Error().Text(), HasSubstr("address already in use"));
  // At 59 of the 60 seconds the reader must not have tried again.
  clock.Advance(kFailureBackoff - base::Seconds(1));
  EXPECT_EQ(logs.Count("failed: bind: address already in use"), 3);

  // Once the port is free the restarted reader binds, and a good read
  // clears its error.
  ::close(taken);
  clock.Advance(base::Seconds(1));
  // A successful bind alone does not clear the error, so datagrams are sent until one has been
  // read.
  for (int i = 0; i < 500 && b->beacon->Error(); i++) {
    sendRaw(port, 1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(b->beacon->Error());
}

TEST(Broadcast, StopEndsAWriterWaitingForData) {
  fakeNetwork n;
  auto b = run(NewBroadcast(freeUDPPort(AF_INET), loopbackOptions(n)));
  // A Serve that did not end would leave the join, and so the test, hanging.
  b->stop();  // joins: both Serves ended without a Send
  SUCCEED();
}

// Binds ::1 rather than only opening a socket, because a machine can support IPv6 sockets and
// still have no loopback address.
bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(Multicast, APairDeliversAndAFailedJoinIsTolerated) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  LogCapture logs;
  fakeNetwork n;
  // ::1 is no group, so the join on lo fails; the reader runs anyway.
  const std::string group = "[::1]:" + std::to_string(freeUDPPort(AF_INET6));
  auto a = run(NewMulticast(group, loopbackOptions(n)));
  // The join is attempted by a's reader, so this line shows it has got that far before b starts.
  ASSERT_TRUE(logs.WaitFor("IPv6 join lo failed:"));
  auto b = run(NewMulticast(group, loopbackOptions(n)));
  ASSERT_FALSE(b->beacon->Send({7, 8}));
  // Both readers share the address; one of them gets it.
  auto got = recvWithin(*a->beacon, base::Milliseconds(500));
  if (!got) got = recvWithin(*b->beacon);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->data, ElementsAre(7, 8));
  EXPECT_THAT(got->src, ::testing::StartsWith("[::1]:"));
  EXPECT_FALSE(a->beacon->Error());
  EXPECT_FALSE(b->beacon->Error());
}

// Local discovery runs both beacons on one port number; an IPv6 reader that
// also claimed the IPv4 side of the port would collide with the broadcast
// reader, whichever binds first.
TEST(Multicast, SharesItsPortWithTheBroadcastReaderInEitherOrder) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  // Polls until the reader takes a datagram sent to the port on loopback.
  auto receives = [](Interface& b, int family, int port) {
    // Up to 500 rounds of at most 20 ms each, about 10 seconds in all.
    for (int i = 0; i < 500; i++) {
      sendRaw(port, 1, family);
      if (recvWithin(b, base::Milliseconds(20))) return true;
    }
    return false;
  };
  for (bool broadcastFirst : {true, false}) {
    SCOPED_TRACE(broadcastFirst ? "broadcast first" : "multicast first");
    fakeNetwork n;
    // On Linux an IPv6 socket bound to :: takes the IPv4 side of the port too by default, so the
    // probe normally finds a port free in both families.
    const int port = freeUDPPort(AF_INET6);
    const std::string group = "[ff12::8384]:" + std::to_string(port);
    // The name v4 hides the helper function v4() inside this loop.
    std::unique_ptr<Running> v4, v6;
    if (broadcastFirst) {
      v4 = run(NewBroadcast(port, loopbackOptions(n)));
      // The first reader must be bound before the second beacon starts, or the order under test
      // would be left to chance.
      ASSERT_TRUE(receives(*v4->beacon, AF_INET, port));
      v6 = run(NewMulticast(group, loopbackOptions(n)));
      EXPECT_TRUE(receives(*v6->beacon, AF_INET6, port));
    } else {
      v6 = run(NewMulticast(group, loopbackOptions(n)));
      ASSERT_TRUE(receives(*v6->beacon, AF_INET6, port));
      v4 = run(NewBroadcast(port, loopbackOptions(n)));
      EXPECT_TRUE(receives(*v4->beacon, AF_INET, port));
    }
    EXPECT_FALSE(v4->beacon->Error()) << v4->beacon->Error().Text();
    EXPECT_FALSE(v6->beacon->Error()) << v6->beacon->Error().Text();
  }
}

TEST(Multicast, NoInterfacesIsAnErrorThatAGoodReadKeeps) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  LogCapture logs;
  fakeNetwork n;
  // The first interface list is empty and later ones contain lo, so the restarted reader finds an
  // interface.
  n.emptyFirst = 1;
  const std::string group = "[::1]:" + std::to_string(freeUDPPort(AF_INET6));
  auto b = run(NewMulticast(group, loopbackOptions(n)));
  ASSERT_TRUE(logs.WaitFor("no multicast interfaces available"));
  ASSERT_TRUE(logs.WaitFor("IPv6 join lo"));  // restarted, now with lo
  ASSERT_FALSE(b->beacon->Send({1}));
  ASSERT_TRUE(recvWithin(*b->beacon).has_value());
  // The datagram above was read successfully, yet this error stays recorded, unlike the bind error
  // in the taken-port test.
  EXPECT_EQ(b->beacon->Error(), ErrNoMulticastInterfaces) << "survives the good read";
}

// Inside a namespace whose only network is the veth pair's, a destination
// without a route fails for real.
TEST(BroadcastInNamespaces, OneDestinationSucceedingClearsTheWriterError) {
  auto pair = netns::VethPair::Make();
  if (!pair) GTEST_SKIP() << "cannot make network namespaces: " << pair.error().Text();
  // Atomic because the destinations callback reads it on a beacon thread while the test changes
  // it.
  std::atomic<bool> withGood = false;
  Options opts{.destinations = [&](const std::vector<osutil::IPNet>&) {
    std::vector<net::IP> out{*net::ParseIP("198.51.100.255")};
    if (withGood) out.push_back(*net::ParseIP("10.77.0.255"));
    return out;
  }};
  std::unique_ptr<Running> b;
  (*pair)->Run(0, [&] { b = run(NewBroadcast(freeUDPPort(AF_INET), opts)); });
  // A Send returns once the writer took it, so the one before was sent.
  auto sendTwice = [&] {
    // A failing ASSERT here returns only from the lambda, not from the test.
    ASSERT_FALSE(b->beacon->Send({1}));
    ASSERT_FALSE(b->beacon->Send({2}));
  };
  sendTwice();
  // The second Send was taken only after the first round ended, so that round's failure is already
  // recorded.
  EXPECT_THAT(b->beacon->Error().Text(), HasSubstr("network is unreachable"));
  withGood = true;
  sendTwice();
  // The round of the second send may still be between its failing and its
  // good destination, which records the failure for a moment; both rounds
  // end with a success, so the error must settle cleared.
  for (int i = 0; i < 500 && b->beacon->Error(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(b->beacon->Error()) << b->beacon->Error().Text();
  b->stop();
}

}  // namespace
}  // namespace tw::beacon

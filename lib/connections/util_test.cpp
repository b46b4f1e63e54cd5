/*
 * Checks the connection helpers against fixed tables and short scripts of calls. The LAN tests
 * pass in the list of interface networks as a function, and the warning test moves a fake clock by
 * hand, so neither the machine's interfaces nor real time decides a result. Where a helper reports
 * through the log, a LogCapture made before the call collects the lines to compare. The last test
 * works on connected socket pairs and reads from them to see which ends were closed.
 */
#include "connections/util.h"

#include <gtest/gtest.h>

#include "connections/structs.h"
#include "connections/testing_test.h"
#include "net/addr.h"

namespace tw::connections {
namespace {

using testing::LogCapture;

TEST(FixupPort, AddsTheDefaultPortOnlyWhereNoneIsGiven) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"tcp://0.0.0.0", "tcp://0.0.0.0:22330"},
      {"tcp://:", "tcp://:22330"},
      {"tcp://[::1]", "tcp://[::1]:22330"},
      {"tcp://[::1]:", "tcp://[::1]:22330"},
      {"tcp://host:1234", "tcp://host:1234"},
      {"tcp://192.0.2.1/p?q=1", "tcp://192.0.2.1:22330/p?q=1"},
      // A host part that does not split for another reason stays as it is.
      {"tcp://a:b:1", "tcp://a:b:1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto u = util::ParseURL(r.in);
    ASSERT_TRUE(u) << u.error().Text();
    util::URL fixed = fixupPort(*u, 22330);
    EXPECT_EQ(fixed.String(), r.out);
    // Only the host part changes, and the original stays as it was.
    util::URL back = fixed;
    // With Host put back, one comparison covers all the other parts, so a lost path or query would
    // show up here.
    back.Host = u->Host;
    EXPECT_EQ(back, *u);
  }
}

TEST(IsLAN, LoopbackLocalNetsAndInterfacesCount) {
  LogCapture logs;
  // The machine's interfaces, as the test decides them.
  LANsFn lans = [] {
    return base::Result<std::vector<osutil::IPNet>>(
        std::vector<osutil::IPNet>{{{192, 168, 7, 1}, {255, 255, 255, 0}}});
  };
  const std::vector<std::string> local = {"bogus", "203.0.113.0/24"};
  struct Row {
    std::string addr;
    bool want;
  } rows[] = {
      {"127.0.0.1:22330", true},
      {"[::1]:22330", true},
      {"127.0.0.1", true},
      {"203.0.113.5:1", true},        // alwaysLocalNets, after the malformed entry
      {"192.168.7.200:22330", true},  // an interface's network
      {"198.51.100.7:22330", false},
      {"[2001:db8::1]:22330", false},
      {"relay-address", false},  // no IP at all
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isLAN(r.addr, local, lans), r.want) << r.addr;
  }
  EXPECT_TRUE(logs.Has("DEBUG: Network bogus is malformed: invalid CIDR address: bogus"))
      << logs.Dump();

  // A failing interface listing gives no networks.
  LANsFn failing = [] {
    return base::Result<std::vector<osutil::IPNet>>(base::Fail(base::NewError("no listing")));
  };
  // This address was local above only through the interface list. Loopback needs no list, so it
  // still counts.
  EXPECT_FALSE(isLAN("192.168.7.200:1", {}, failing));
  EXPECT_TRUE(isLAN("127.0.0.1:1", {}, failing));
}

TEST(IsLANHost, ResolvesWithOrWithoutAPort) {
  // With no interface networks, an address can be local only by being loopback or by lying in a
  // network passed in.
  LANsFn none = [] {
    return base::Result<std::vector<osutil::IPNet>>(std::vector<osutil::IPNet>{});
  };
  EXPECT_TRUE(isLANHost("127.0.0.1:22330", {}, none));
  EXPECT_TRUE(isLANHost("127.0.0.1", {}, none));
  EXPECT_TRUE(isLANHost("localhost:22330", {}, none));
  EXPECT_TRUE(isLANHost("198.51.100.7", {"198.51.100.0/24"}, none));
  EXPECT_FALSE(isLANHost("198.51.100.7:1", {}, none));
  // The empty label between the dots makes this an invalid host name, and a name that gives no
  // address is not local.
  EXPECT_FALSE(isLANHost("bad..name:1", {}, none));
}

TEST(CipherSuiteName, KnownCodesAndEmptyOutside) {
  EXPECT_EQ(cipherSuiteName(0xcca9), "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305");
  EXPECT_EQ(cipherSuiteName(0xc02c), "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(cipherSuiteName(0x0005), "TLS_RSA_WITH_RC4_128_SHA");
  EXPECT_EQ(cipherSuiteName(0x1302), "");  // a TLS 1.3 suite
  EXPECT_EQ(cipherSuiteName(0), "");
}

TEST(WarningLimiters, OncePerIntervalPerDeviceUntilForgotten) {
  LogCapture logs;
  base::FakeClock clock;
  warningLimiters w(clock);
  protocol::DeviceID a = testing::IDOf(testing::Cert("tarnwick", 1));
  protocol::DeviceID b = testing::IDOf(testing::Cert("tarnwick", 2));
  w.warningFor(a, "first a");
  w.warningFor(a, "second a");  // too soon
  w.warningFor(b, "first b");   // another device
  // One tick short of the interval since "first a" is still too soon, and the next tick reaches it
  // exactly. That "fourth a" then gets through also shows that suppressed warnings do not restart
  // the wait.
  clock.Advance(kWarningInterval - base::Duration(1));
  w.warningFor(a, "third a");  // still too soon
  clock.Advance(base::Duration(1));
  w.warningFor(a, "fourth a");
  w.warningFor(b, "second b");
  w.warningFor(b, "third b");  // too soon
  w.forget(b);
  w.warningFor(b, "fourth b");  // forgotten: at once
  // Comparing the whole list checks the three suppressed warnings as well as the five logged ones
  // and their order.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"WARNING: first a", "WARNING: first b", "WARNING: fourth a",
                                      "WARNING: second b", "WARNING: fourth b"}));
}

TEST(ConnType, TextsAndTransports) {
  struct Row {
    // A plain int lets the table hold 4 and -1, which get the unknown texts.
    int type;
    std::string text, transport;
  } rows[] = {
      {0, "relay-client", "relay"}, {1, "relay-server", "relay"},   {2, "tcp-client", "tcp"},
      {3, "tcp-server", "tcp"},     {4, "unknown-type", "unknown"}, {-1, "unknown-type", "unknown"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(connTypeString(static_cast<connType>(r.type)), r.text) << r.type;
    EXPECT_EQ(connTypeTransport(static_cast<connType>(r.type)), r.transport) << r.type;
  }
}

TEST(InFlightConns, CloseAllClosesHeldAndLaterConnections) {
  auto [a1, a2] = net::SocketPair();
  auto [b1, b2] = net::SocketPair();
  auto [c1, c2] = net::SocketPair();
  inFlightConns set;
  ASSERT_TRUE(set.add(*a1));
  ASSERT_TRUE(set.add(*b1));
  // Removal has to come before closeAll, which closes what the set still holds.
  set.remove(*b1);
  set.closeAll();
  // After closeAll the set refuses a connection and closes it too, as the read from c1 below
  // confirms.
  EXPECT_FALSE(set.add(*c1));
  uint8_t buf[1];
  EXPECT_TRUE(base::Is(a1->Read(buf).error(), net::ErrClosed));
  EXPECT_TRUE(base::Is(c1->Read(buf).error(), net::ErrClosed));
  // The byte is sent first so that the read on b1 has something to return.
  ASSERT_FALSE(b2->Write(std::vector<uint8_t>{7}));
  EXPECT_EQ(*b1->Read(buf), 1u);  // removed before: untouched
}

}  // namespace
}  // namespace tw::connections

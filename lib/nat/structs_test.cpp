/*
 * Checks address equality and text, the hash, the gateway rule, the port negotiation of
 * tryNATDevice and the mapping's change reports, without a running service. The negotiation tests
 * give a fake device a grant function, call tryNATDevice and then read from the recorded requests
 * which ports it asked for and in what order. The golden candidate list holds for one own ID,
 * device ID and internal port, so a change in how candidates are drawn shows up as other ports.
 */
#include "nat/structs.h"

#include <gtest/gtest.h>

#include "nat/internal.h"
#include "nat/testing_test.h"

namespace tw::nat {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::Refuse;

Address addr(std::string_view ip, int port) {
  return Address{ip.empty() ? std::nullopt : net::ParseIP(ip), port};
}

TEST(Address, EqualityAndText) {
  const uint8_t v4[] = {10, 0, 0, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const Address four{net::IPFromBytes(v4), 1};
  const Address sixteen{net::IPFromBytes(mapped), 1};
  struct Row {
    const char* name;
    Address a, b;
    bool equal;
  } rows[] = {
      {"4-byte and IPv4-mapped form", four, sixteen, true},
      {"two absent IPs", addr("", 1), addr("", 1), true},
      {"absent and unspecified", addr("", 1), addr("0.0.0.0", 1), false},
      {"other port", addr("10.0.0.1", 1), addr("10.0.0.1", 2), false},
      {"other IP", addr("10.0.0.1", 1), addr("10.0.0.2", 1), false},
      {"absent and present", addr("", 1), addr("10.0.0.1", 1), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.a.Equal(r.b), r.equal) << r.name;
    EXPECT_EQ(r.b.Equal(r.a), r.equal) << r.name;
  }

  struct Text {
    Address a;
    const char* want;
  } texts[] = {
      {addr("", 22330), "0.0.0.0:22330"},
      {addr("2001:db8::1", 5), "[2001:db8::1]:5"},
      {addr("203.0.113.7", 40000), "203.0.113.7:40000"},
      {four, "10.0.0.1:1"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.a.String(), t.want);
  EXPECT_EQ(Mapping(std::string(kTCP), addr("", 22330)).String(), "TCP 0.0.0.0:22330");
}

TEST(Hash, IsFNV1a64) {
  // Published FNV-1a 64-bit test vectors.
  EXPECT_EQ(static_cast<uint64_t>(hash("")), 0xcbf29ce484222325ull);
  EXPECT_EQ(static_cast<uint64_t>(hash("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(static_cast<uint64_t>(hash("foobar")), 0x85944171f73967e8ull);
  // 0xaf63dc4c8601ec8c has its top bit set, so the same 64 bits read as signed are negative; code
  // that uses the hash has to expect that.
  EXPECT_LT(hash("a"), 0);  // read as a signed integer
}

TEST(ValidGateway, SpecificLocalIPOnlyOnAMatchingDevice) {
  auto ip = [](std::string_view s) { return s.empty() ? std::nullopt : net::ParseIP(s); };
  // The one invalid row has two specific IPs that differ; an absent or unspecified IP on either
  // side admits the device, and an IPv4-mapped form counts as the same IP.
  struct Row {
    const char* local;
    const char* device;
    bool valid;
  } rows[] = {
      {"", "192.168.1.10", true},          {"0.0.0.0", "192.168.1.10", true},
      {"::", "192.168.1.10", true},        {"192.168.1.10", "", true},
      {"192.168.1.10", "0.0.0.0", true},   {"192.168.1.10", "192.168.1.10", true},
      {"192.168.1.10", "10.0.0.5", false}, {"192.168.1.10", "::ffff:192.168.1.10", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(validGateway(Address{ip(r.local), 22000}, ip(r.device)), r.valid)
        << r.local << " / " << r.device;
  }
}

// The bytes run 1, 8, 15 up to 218 and so need no wrapping. The golden candidates belong to this
// ID: change it and they have to be drawn again.
protocol::DeviceID ownID() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return protocol::DeviceID(b);
}

// The candidates drawn for this own device, internal port and NAT device:
// the same on every build and in every run.
const std::vector<int> kGoldenCandidates = {47540, 45878, 3581, 19913, 30590,
                                            38785, 44454, 4546, 25765, 28578};

TEST(TryNATDevice, CandidatesAreTheSameInEveryRun) {
  FakeDevice d("NAT-PMP@192.168.1.1", "203.0.113.7");
  // With every port refused, the device sees the whole candidate sequence; the 0 passed below
  // means there is no previous port to ask for ahead of it.
  d.SetGrant(Refuse);
  ASSERT_FALSE(tryNATDevice(ownID(), d, 22000, 0, base::kHour));
  EXPECT_EQ(d.Ports(), kGoldenCandidates);
  // A second call starts the sequence afresh.
  FakeDevice again("NAT-PMP@192.168.1.1", "203.0.113.7");
  again.SetGrant(Refuse);
  ASSERT_FALSE(tryNATDevice(ownID(), again, 22000, 0, base::kHour));
  EXPECT_EQ(again.Ports(), kGoldenCandidates);
  // Another device or internal port draws others.
  FakeDevice other("NAT-PMP@192.168.1.2", "203.0.113.7");
  other.SetGrant(Refuse);
  ASSERT_FALSE(tryNATDevice(ownID(), other, 22000, 0, base::kHour));
  EXPECT_NE(other.Ports(), kGoldenCandidates);
}

TEST(TryNATDevice, AsksThePreviousPortFirstThenCandidatesWithinRange) {
  LogCapture logs;
  FakeDevice d("gw", "203.0.113.7");
  // Refuses the previous port and the first two candidates.
  int calls = 0;
  // Call 1 is for port 5000 and calls 2 and 3 are for candidates, all refused; call 4 succeeds.
  // That gives the four requests, one "extending" line and two "new lease" lines checked below.
  d.SetGrant([&](int port) -> base::Result<int> {
    if (++calls <= 3) return Refuse(port);
    return port + 1;  // the device may map another port than asked
  });
  auto got = tryNATDevice(ownID(), d, 22000, 5000, base::Minutes(60));
  ASSERT_TRUE(got) << got.error().Text();
  auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].externalPort, 5000);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.protocol, "TCP");
    EXPECT_EQ(r.internalPort, 22000);
    EXPECT_EQ(r.description, "tarnwick-" + std::to_string(r.externalPort));
    EXPECT_EQ(r.lease, base::Minutes(60));
  }
  // The address carries the port the device mapped, one above the port in the request, so the
  // device's answer has to be kept and not the number asked for.
  EXPECT_EQ(got->String(), "203.0.113.7:" + std::to_string(reqs[3].externalPort + 1));
  EXPECT_EQ(logs.Count("DEBUG: Error extending lease on gw refused port 5000"), 1u);
  EXPECT_EQ(logs.Count("DEBUG: Error getting new lease on gw refused port"), 2u);
}

TEST(TryNATDevice, EveryRefusalGivesTheLastErrorAndNoIPGivesAnAddressWithoutIP) {
  FakeDevice refusing("gw", "203.0.113.7");
  refusing.SetGrant(Refuse);
  auto failed = tryNATDevice(ownID(), refusing, 22000, 5000, base::kHour);
  ASSERT_FALSE(failed);
  auto ports = refusing.Ports();
  ASSERT_EQ(ports.size(), 1u + kMaxCandidates);  // the previous port and ten candidates
  EXPECT_EQ(failed.error().Text(), "refused port " + std::to_string(ports.back()));
  // Starts at 1: the previous port is asked for as given, and the range 1024 to 65534 is checked
  // on drawn candidates.
  for (size_t i = 1; i < ports.size(); i++) {
    EXPECT_GE(ports[i], 1024);
    EXPECT_LE(ports[i], 65534);
  }

  LogCapture logs;
  // Without an external IP the fake's GetExternalIPAddress fails; the port mapping still counts
  // and the error is just logged.
  FakeDevice noIP("gw", "");
  auto got = tryNATDevice(ownID(), noIP, 22000, 0, base::kHour);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->IP);
  EXPECT_EQ(got->String(), "0.0.0.0:" + std::to_string(noIP.Ports().at(0)));
  EXPECT_EQ(logs.Count("DEBUG: Error getting external ip on gw"), 1u);
}

TEST(Mapping, SubscribersHearEachChangeAndMayReadTheMapping) {
  Mapping m(std::string(kTCP), addr("", 22330));
  std::vector<std::string> heard;
  m.OnChanged(
      [&](Mapping& mm, const std::vector<Address>& added, const std::vector<Address>& removed) {
        heard.push_back(std::to_string(added.size()) + "+" + std::to_string(removed.size()) + "-" +
                        std::to_string(mm.ExternalAddresses().size()));
      });
  EXPECT_TRUE(m.setAddress("gw1", addr("203.0.113.7", 40000)));
  EXPECT_FALSE(m.setAddress("gw1", addr("203.0.113.7", 40000)));  // the same: no change
  EXPECT_TRUE(m.setAddress("gw2", addr("", 40001)));
  // setAddress calls no subscriber, so the first record comes from this call: two added, none
  // removed, two readable inside it.
  m.notify({addr("203.0.113.7", 40000), addr("", 40001)}, {});
  EXPECT_EQ(m.removeAddress("gw2")->String(), "0.0.0.0:40001");
  EXPECT_FALSE(m.removeAddress("gw2"));
  m.setExpires(base::Time::Unix(1000));
  m.clearAddresses();
  EXPECT_TRUE(m.expires().IsZero());
  m.clearAddresses();  // nothing left: no call
  // removeAddress took gw2 silently, so clearing reports gw1 alone, and the mapping already reads
  // as empty inside that call: "0+1-0".
  EXPECT_EQ(heard, (std::vector<std::string>{"2+0-2", "0+1-0"}));
  EXPECT_TRUE(m.ExternalAddresses().empty());
}

}  // namespace
}  // namespace tw::nat

/*
 * Exercises the NAT-PMP client, discovery and the resulting device against a FakeGateway on the
 * loopback address. The tests set how the gateway behaves (silent, an error code, stray answers,
 * another port), make a call, then check both the result and the requests the gateway recorded.
 * Tests that go through Discover find the probe as the first recorded request, ahead of any
 * mapping.
 */
#include "pmp/pmp.h"

#include <gtest/gtest.h>

#include "pmp/client.h"
#include "pmp/fakegateway.h"

namespace tw::pmp {
namespace {

using testing::FakeGateway;

const net::IP kLoopback = *net::ParseIP("127.0.0.1");
constexpr base::Duration kAnswered = base::Seconds(5);  // ample for a gateway that answers

using Bytes = std::vector<uint8_t>;

// Pins the exact bytes sent. A mapping request is 12 bytes: version 0, the opcode (1 for UDP, 2
// for TCP), two zero bytes, the internal port, the requested port and a four-byte lifetime, with
// the high byte first.
TEST(Client, RequestBytesAndAnswers) {
  FakeGateway gw;
  Client c(kLoopback, kAnswered, gw.Port());
  auto ext = c.GetExternalAddress();
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(*ext, (std::array<uint8_t, 4>{203, 0, 113, 7}));
  auto m = c.AddPortMapping("tcp", 22000, 40001, 3600);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->internalPort, 22000);
  EXPECT_EQ(m->mappedPort, 40001);
  EXPECT_EQ(m->lifetimeS, 3600u);
  // Ports and lifetime near the ends of their ranges show up a field that is cut short or
  // sign-extended: 65535 must come out as ff ff and 0xfffffffe as ff ff ff fe.
  ASSERT_TRUE(c.AddPortMapping("udp", 1, 65535, 0xfffffffe));

  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].bytes, (Bytes{0, 0}));
  // 22000 = 0x55f0, 40001 = 0x9c41, 3600 = 0x0e10.
  EXPECT_EQ(reqs[1].bytes, (Bytes{0, 2, 0, 0, 0x55, 0xf0, 0x9c, 0x41, 0, 0, 0x0e, 0x10}));
  EXPECT_EQ(reqs[2].bytes, (Bytes{0, 1, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(Client, AnswersFromAnotherPortOrWithAnotherOpcodeAreIgnored) {
  FakeGateway gw;
  gw.SetStrayAnswers(true);
  Client c(kLoopback, kAnswered, gw.Port());
  auto ext = c.GetExternalAddress();
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(*ext, (std::array<uint8_t, 4>{203, 0, 113, 7}));
  auto m = c.AddPortMapping("tcp", 22000, 40001, 3600);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->mappedPort, 40001);
  // One request per call: after a stray answer the client goes on waiting for the right one and
  // does not ask again.
  EXPECT_EQ(gw.Requests().size(), 2u);
}

TEST(Client, ErrorsAndTimeOuts) {
  FakeGateway gw;
  gw.SetResultCode(2);
  Client c(kLoopback, kAnswered, gw.Port());
  auto refused = c.AddPortMapping("tcp", 22000, 40001, 3600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "NAT-PMP result code 2 (not authorized or refused)");

  gw.SetSilent(true);
  // By the resend times noted below, requests go out at 0, 250 and 750 ms, well inside 1500 ms.
  // The check asks for two, which leaves slack for a slow machine.
  Client waiting(kLoopback, base::Milliseconds(1500), gw.Port());
  // The refused mapping above is already in the record, so only the difference belongs to the
  // waiting client.
  const size_t before = gw.Requests().size();
  auto timedOut = waiting.GetExternalAddress();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), ErrTimedOut));
  EXPECT_NE(timedOut.error().Text().find("Timed out"), std::string::npos);
  // Sent again within the time-out (after 250 ms, then 500 ms more).
  EXPECT_GE(gw.Requests().size() - before, 2u);

  EXPECT_FALSE(c.AddPortMapping("sctp", 1, 1, 1));
}

// Discovery against the fake gateway on 127.0.0.1, or without one.
struct DiscoverRow {
  const char* name;
  const char* gateway;  // nullptr: the lookup fails
  bool silent;
  // The result code the gateway puts in its answers; 0 is success.
  uint16_t result;
  base::Duration timeout;
  bool device;
  // Whether the gateway must have received a request. This tells a probe that went unanswered from
  // one that was never sent, as with a time-out of 0.
  bool sends;
};

// The row with result code 3 still expects a device, because an answer that carries an error
// proves that the gateway speaks NAT-PMP.
TEST(Discover, OffersTheGatewayOnlyWhenItAnswers) {
  const DiscoverRow rows[] = {
      {"no gateway", nullptr, false, 0, kAnswered, false, false},
      {"unspecified gateway", "0.0.0.0", false, 0, kAnswered, false, false},
      {"probe timed out", "127.0.0.1", true, 0, base::Milliseconds(300), false, true},
      {"time-out 0", "127.0.0.1", false, 0, base::Duration(0), false, false},
      {"probe answered", "127.0.0.1", false, 0, kAnswered, true, true},
      {"probe answered with an error result", "127.0.0.1", false, 3, kAnswered, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new gateway for each row, so that its record holds this row's requests alone.
    FakeGateway gw;
    gw.SetSilent(r.silent);
    gw.SetResultCode(r.result);
    Options opts{.gateway = [&]() -> base::Result<net::IP> {
                   if (r.gateway == nullptr) return base::Fail(base::NewError("no route"));
                   return *net::ParseIP(r.gateway);
                 },
                 .port = gw.Port()};
    auto devices = Discover(base::Minutes(30), r.timeout, opts);
    EXPECT_EQ(!gw.Requests().empty(), r.sends);
    if (!r.device) {
      EXPECT_TRUE(devices.empty());
      continue;
    }
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->ID(), "NAT-PMP@127.0.0.1");
    ASSERT_TRUE(devices[0]->GetLocalIPAddress());
    EXPECT_EQ(devices[0]->GetLocalIPAddress()->String(), "127.0.0.1");
  }
}

// Discovers the fake gateway and returns its device; gw must be answering and must outlive the
// calls made on the device. It aborts on failure because the ASSERT macros work only in functions
// that return void.
std::shared_ptr<nat::Device> device(FakeGateway& gw, base::Duration renewal) {
  auto devices =
      Discover(renewal, kAnswered, {.gateway = [] { return kLoopback; }, .port = gw.Port()});
  if (devices.size() != 1) std::abort();
  return devices[0];
}

// The lifetime comes from the lease first, then the renewal, then the default. In the first row
// the 60-minute lease gives 3600, where the 30-minute renewal would have given 1800; in the last,
// 2^40 seconds are capped to 0xffffffff.
TEST(Discover, TheDeviceMapsWithALifetimeThatNeverAsksForDeletion) {
  struct Row {
    const char* name;
    base::Duration lease, renewal;
    uint32_t lifetime;
  } rows[] = {
      {"the default lease", base::Minutes(60), base::Minutes(30), 3600},
      {"no lease: the renewal interval", base::Duration(0), base::Minutes(1), 60},
      {"neither lease nor renewal", base::Duration(0), base::Duration(0), 3600},
      {"beyond 32 bits: capped", base::Seconds(int64_t{1} << 40), base::Minutes(30), 0xffffffffu},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeGateway gw;
    auto d = device(gw, r.renewal);
    // The upper-case name checks that the device lowers it for the client; opcode 2 below shows
    // that it was understood as TCP.
    auto port = d->AddPortMapping("TCP", 22000, 40001, "tarnwick-40001", r.lease);
    ASSERT_TRUE(port) << port.error().Text();
    EXPECT_EQ(*port, 40001);
    auto reqs = gw.Requests();
    ASSERT_EQ(reqs.size(), 2u);  // the probe and the mapping
    EXPECT_EQ(reqs[1].opcode, 2);
    EXPECT_EQ(reqs[1].internalPort, 22000);
    EXPECT_EQ(reqs[1].requestedPort, 40001);
    EXPECT_EQ(reqs[1].lifetimeS, r.lifetime);
  }
}

TEST(Discover, TheDeviceReportsWhatTheGatewayAnswers) {
  FakeGateway gw;
  auto d = device(gw, base::Minutes(30));
  auto ip = d->GetExternalIPAddress();
  // Two checks: the call succeeded, and the optional inside it holds an address.
  ASSERT_TRUE(ip && *ip);
  EXPECT_EQ((*ip)->String(), "203.0.113.7");

  // A gateway may grant another port than the one requested. The device must return the granted
  // one, here 40002 for a request of 40001.
  gw.SetMappedPort([](int requested) { return requested + 1; });
  EXPECT_EQ(d->AddPortMapping("TCP", 22000, 40001, "", base::kHour).value_or(0), 40002);
  // A granted port of 0 must come back as an error, although the gateway's answer reports success.
  gw.SetMappedPort([](int) { return 0; });
  EXPECT_FALSE(d->AddPortMapping("TCP", 22000, 40001, "", base::kHour));
  gw.SetMappedPort(nullptr);
  gw.SetResultCode(4);
  auto refused = d->AddPortMapping("TCP", 22000, 40001, "", base::kHour);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("result code 4"), std::string::npos);
  // The result code applies to external-address requests too, so this call fails like the mapping.
  EXPECT_FALSE(d->GetExternalIPAddress());
}

}  // namespace
}  // namespace tw::pmp

// A program behind a NAT-PMP or a UPnP gateway: in network namespace D,
// whose default route leads through a fake gateway in namespace G, it maps
// its port, announces the external address to a discovery server in G, and
// a second program in G that knows it only as "dynamic" reaches it through
// the gateway's forwarded port and receives a file from it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file_testing.h"
#include "discover/fakediscovery.h"
#include "exec/exec.h"
#include "netns/netns.h"
#include "pmp/fakegateway.h"
#include "program_testing.h"
#include "upnp/fakegateway.h"

namespace tw::tarnwick {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(120);
constexpr auto kStopTimeout = std::chrono::seconds(60);
constexpr int kGateway = 0, kBehind = 1;  // the sides of the veth pair
constexpr int kListenPort = 22000;

using base::testing::readFile;

// The port of a "https://127.0.0.1:port/..." URL.
int urlPort(const std::string& url) {
  const size_t colon = url.find(':', url.find("//"));
  return std::stoi(url.substr(colon + 1));
}

struct Program {
  ProgramEnv env;
  QuietHome home;
  std::unique_ptr<Child> child;

  ~Program() {
    if (!child) return;
    child->Signal(SIGTERM);
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
};

// What the gateway saw of the program's mapping request.
struct Seen {
  std::string from;
  int internalPort = 0;
  int externalPort = 0;
  std::string lifetime;
};

// The gateway of one kind in G: its mapping requests, and the forwarder
// of a mapped port.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::vector<Seen> Mappings() const = 0;
  virtual pmp::testing::TCPForwarder* Forwarder(int port) = 0;
};

class pmpGateway final : public Gateway {
 public:
  explicit pmpGateway(const std::string& ip)
      : gw_(pmp::testing::FakeGateway::Options{
            .address = ip, .port = 5351, .externalIP = ip, .forward = true}) {}
  std::vector<Seen> Mappings() const override {
    std::vector<Seen> out;
    for (const auto& r : gw_.Requests()) {
      if (r.opcode == 2) {
        out.push_back({r.from, r.internalPort, r.requestedPort, std::to_string(r.lifetimeS)});
      }
    }
    return out;
  }
  pmp::testing::TCPForwarder* Forwarder(int port) override { return gw_.Forwarder(port); }

 private:
  pmp::testing::FakeGateway gw_;
};

class upnpGateway final : public Gateway {
 public:
  upnpGateway(const std::string& ip, const std::string& interface)
      : igd_(ip, static_cast<int>(::if_nametoindex(interface.c_str()))) {}
  std::vector<Seen> Mappings() const override {
    std::vector<Seen> out;
    for (const auto& m : igd_.Mappings()) {
      out.push_back({m.internalClient, m.internalPort, m.externalPort, m.leaseDuration});
    }
    return out;
  }
  pmp::testing::TCPForwarder* Forwarder(int port) override { return igd_.Forwarder(port); }

 private:
  upnp::testing::FakeIGD igd_;
};

class PortMappingInNamespaces : public ::testing::TestWithParam<std::string> {};

TEST_P(PortMappingInNamespaces, AProgramBehindAGatewayIsReachedThroughItsExternalAddress) {
  auto made = netns::VethPair::Make();
  if (!made) GTEST_SKIP() << "cannot make network namespaces: " << made.error().Text();
  auto pair = std::move(*made);
  const std::string gatewayIP = pair->IPv4(kGateway);
  ASSERT_FALSE(exec::Run(
      {.args = {"ip", "-n", pair->Name(kBehind), "route", "add", "default", "via", gatewayIP}}));

  // In G: the gateway on its veth address, the discovery server, and a way
  // to the server from D.
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<discover::testing::FakeDiscoveryServer> discovery;
  std::unique_ptr<pmp::testing::TCPForwarder> toDiscovery;
  pair->Run(kGateway, [&] {
    if (GetParam() == "NAT-PMP") {
      gateway = std::make_unique<pmpGateway>(gatewayIP);
    } else {
      gateway = std::make_unique<upnpGateway>(gatewayIP, pair->Interface(kGateway));
    }
    discovery = std::make_unique<discover::testing::FakeDiscoveryServer>();
    toDiscovery = std::make_unique<pmp::testing::TCPForwarder>(gatewayIP, 0, "127.0.0.1",
                                                               urlPort(discovery->ServerURL()));
  });
  const std::string discoveryFromD = "https://" + gatewayIP + ":" +
                                     std::to_string(toDiscovery->Port()) +
                                     "/v2/?id=" + discovery->ID().String();

  fs::testutil::TempDir folders;
  Program a, b;  // a behind the gateway, b beside it
  a.env.SetNetworkNamespace(pair->Fd(kBehind));
  b.env.SetNetworkNamespace(pair->Fd(kGateway));
  auto configure = [&](Program& self, const Program& peer, const std::string& side,
                       const std::function<void(config::Configuration&)>& more) {
    auto w = config::Load(self.home.settings(), self.home.id);
    ASSERT_TRUE(w) << w.error().Text();
    config::Configuration c = (*w)->RawCopy();
    c.Options.ReconnectIntervalS = 5;
    c.Options.GlobalAnnEnabled = true;
    config::DeviceConfiguration d;
    d.DeviceID = peer.home.id;
    d.Addresses = std::vector<std::string>{"dynamic"};
    c.Devices->push_back(d);
    c.Folders->push_back(config::NewFolderConfiguration(
        c.MyID, "shared", "", fs::FilesystemTypeBasic, folders.path() + "/" + side));
    c.Folders->back().RescanIntervalS = 1;
    auto& shared = c.Folders->back();
    if (!shared.Devices) shared.Devices.emplace();
    shared.Devices->push_back(config::FolderDeviceConfiguration{peer.home.id});
    more(c);
    ASSERT_FALSE(config::Wrap(self.home.settings(), c)->Save());
  };
  a.home = writeQuietHome(a.env);
  b.home = writeQuietHome(b.env);
  configure(a, b, "a", [&](config::Configuration& c) {
    c.Options.ListenAddresses = std::vector<std::string>{"tcp://0.0.0.0:22000"};
    c.Options.NATEnabled = true;
    c.Options.GlobalAnnServers = std::vector<std::string>{discoveryFromD};
  });
  configure(b, a, "b", [&](config::Configuration& c) {
    c.Options.GlobalAnnServers = std::vector<std::string>{discovery->ServerURL()};
  });

  a.child = a.env.Start({"-no-browser"});
  ASSERT_TRUE(a.child->WaitForOutput("INFO: Detected 1 NAT service", kWait)) << a.child->out;
  ASSERT_TRUE(a.child->WaitForOutput(
      "INFO: New NAT port mapping: external TCP address " + gatewayIP + ":", kWait))
      << a.child->out;
  int external = 0;
  for (const auto& m : gateway->Mappings()) {
    EXPECT_EQ(m.from, pair->IPv4(kBehind));
    EXPECT_EQ(m.internalPort, kListenPort);
    EXPECT_EQ(m.lifetime, "3600");
    external = m.externalPort;
  }
  ASSERT_NE(external, 0) << "the gateway saw no mapping request";
  const std::string externalAddress = gatewayIP + ":" + std::to_string(external);
  EXPECT_NE(a.child->out.find("INFO: New NAT port mapping: external TCP address " +
                              externalAddress + " to local address 0.0.0.0:22000."),
            std::string::npos);

  // B starts once A's announcement lists the external address, so that its
  // first lookup finds it.
  const std::string announced = "tcp://" + externalAddress;
  auto listed = [&] {
    auto addrs = discovery->Announced(a.home.id);
    return std::find(addrs.begin(), addrs.end(), announced) != addrs.end();
  };
  for (int i = 0; i < 1200 && !listed(); i++) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(listed()) << a.child->out;

  b.child = b.env.Start({"-no-browser"});
  ASSERT_TRUE(
      b.child->WaitForOutput("INFO: Established secure connection to " + a.home.id.String(), kWait))
      << b.child->out;
  // Dialed at the external address, carried by the gateway's forwarder.
  EXPECT_NE(b.child->out.find("-" + externalAddress + "/tcp-client"), std::string::npos)
      << b.child->out;
  ASSERT_NE(gateway->Forwarder(external), nullptr);
  EXPECT_GE(gateway->Forwarder(external)->Carried(), 1);

  {
    std::ofstream f(folders.path() + "/a/hello.txt");
    f << "through the gateway\n";
  }
  const std::string arrived = folders.path() + "/b/hello.txt";
  for (int i = 0; i < 1200; i++) {
    if (std::filesystem::exists(arrived) && readFile(arrived) == "through the gateway\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readFile(arrived), "through the gateway\n") << b.child->out;
}

INSTANTIATE_TEST_SUITE_P(Gateways, PortMappingInNamespaces, ::testing::Values("NAT-PMP", "UPnP"),
                         [](const auto& info) { return info.param == "UPnP" ? "UPnP" : "NATPMP"; });

}  // namespace
}  // namespace tw::tarnwick

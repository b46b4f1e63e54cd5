// A program behind a NAT-PMP gateway: in network namespace D, whose
// default route leads through a fake gateway in namespace G, it maps its
// port, announces the external address to a discovery server in G, and a
// second program in G that knows it only as "dynamic" reaches it through
// the gateway's forwarded port and receives a file from it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "discover/fakediscovery.h"
#include "exec/exec.h"
#include "netns/netns.h"
#include "pmp/fakegateway.h"
#include "program_testing.h"

namespace tw::tarnwick {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(120);
constexpr auto kStopTimeout = std::chrono::seconds(60);
constexpr int kGateway = 0, kBehind = 1;  // the sides of the veth pair
constexpr int kListenPort = 22000;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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

TEST(PortMappingInNamespaces, AProgramBehindAGatewayIsReachedThroughItsExternalAddress) {
  auto made = netns::VethPair::Make();
  if (!made) GTEST_SKIP() << "cannot make network namespaces: " << made.error().Text();
  auto pair = std::move(*made);
  const std::string gatewayIP = pair->IPv4(kGateway);
  ASSERT_FALSE(exec::Run(
      {.args = {"ip", "-n", pair->Name(kBehind), "route", "add", "default", "via", gatewayIP}}));

  // In G: the gateway on its veth address, the discovery server, and a way
  // to the server from D.
  std::unique_ptr<pmp::testing::FakeGateway> gateway;
  std::unique_ptr<discover::testing::FakeDiscoveryServer> discovery;
  std::unique_ptr<pmp::testing::TCPForwarder> toDiscovery;
  pair->Run(kGateway, [&] {
    gateway = std::make_unique<pmp::testing::FakeGateway>(pmp::testing::FakeGateway::Options{
        .address = gatewayIP, .port = 5351, .externalIP = gatewayIP, .forward = true});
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
  for (const auto& r : gateway->Requests()) {
    if (r.opcode != 2) continue;
    EXPECT_EQ(r.from, pair->IPv4(kBehind));
    EXPECT_EQ(r.internalPort, kListenPort);
    EXPECT_EQ(r.lifetimeS, 3600u);
    external = r.requestedPort;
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

}  // namespace
}  // namespace tw::tarnwick

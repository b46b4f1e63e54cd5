// Two programs on loopback that know each other only as "dynamic": first
// they find each other through a discovery server, then, with global
// announcement off, through the addresses in their custom discovery files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "discover/fakediscovery.h"
#include "program_testing.h"

namespace tw::tarnwick {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = std::chrono::seconds(120);
constexpr auto kStopTimeout = std::chrono::seconds(30);
constexpr char kEstablished[] = "Established secure connection to ";

// A loopback port nothing listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct daemon {
  ProgramEnv env;
  QuietHome home;
  int port = freePort();
  std::unique_ptr<Child> child;

  daemon() { home = writeQuietHome(env); }

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port); }

  // Rewrites the configuration: listening on the own port, knowing the
  // peer as "dynamic", with or without the discovery server.
  void configure(const daemon& peer, const std::string& discoveryServer) {
    auto w = config::Load(home.settings(), home.id);
    ASSERT_TRUE(w) << w.error().Text();
    config::Configuration c = (*w)->RawCopy();
    c.Options.ListenAddresses = std::vector<std::string>{address()};
    c.Options.ReconnectIntervalS = 5;
    c.Options.GlobalAnnEnabled = !discoveryServer.empty();
    c.Options.GlobalAnnServers = std::vector<std::string>{discoveryServer};
    config::DeviceConfiguration d;
    d.DeviceID = peer.home.id;
    d.Addresses = std::vector<std::string>{"dynamic"};
    d.AllowedNetworks = std::vector<std::string>{};
    c.Devices->push_back(d);
    ASSERT_FALSE(config::Wrap(home.settings(), c)->Save());
  }

  void start() { child = env.Start({"-no-browser"}); }

  bool connectedTo(const daemon& peer) {
    return child->WaitForOutput(kEstablished + peer.home.id.String(), kConnectTimeout);
  }

  void stop() {
    child->Signal(SIGTERM);
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    child.reset();
  }
};

TEST(DynamicPeers, FindEachOtherThroughADiscoveryServerThenThroughCustomDiscoveryFiles) {
  discover::testing::FakeDiscoveryServer server;
  daemon a, b;
  a.configure(b, server.ServerURL());
  b.configure(a, server.ServerURL());

  // B starts once A is announced, so its first lookup finds A (a lookup
  // before that would be kept negative for a minute).
  a.start();
  for (int i = 0; i < 600 && server.Announced(a.home.id).empty(); i++) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(server.Announced(a.home.id), std::vector<std::string>{a.address()}) << a.child->out;
  b.start();
  EXPECT_TRUE(b.connectedTo(a)) << b.child->out;
  EXPECT_TRUE(a.connectedTo(b)) << a.child->out;
  // B's announcement may reach the server after the connection.
  for (int i = 0; i < 600 && server.Announced(b.home.id).empty(); i++) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(server.Announced(b.home.id), std::vector<std::string>{b.address()});
  a.stop();
  b.stop();

  // Global announcement off; each discovery file names the other.
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto w = config::Load(self->home.settings(), self->home.id);
    ASSERT_TRUE(w);
    config::Configuration c = (*w)->RawCopy();
    c.Options.GlobalAnnEnabled = false;
    ASSERT_FALSE(config::Wrap(self->home.settings(), c)->Save());
    std::ofstream(self->home.configDir + "/discovery")
        << peer->home.id.String() << " 127.0.0.1:" << peer->port << "\n";
  }
  a.start();
  b.start();
  EXPECT_TRUE(b.connectedTo(a)) << b.child->out;
  EXPECT_TRUE(a.connectedTo(b)) << a.child->out;
  EXPECT_EQ(a.child->out.find("Using discovery server"), std::string::npos);
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tw::tarnwick

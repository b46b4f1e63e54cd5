// Two programs on loopback that know each other only as "dynamic": first
// they find each other through a discovery server, then, with global
// announcement off, through the addresses in their custom discovery files,
// and each time a file crosses. Then two programs that share nothing but a
// folder secret are introduced by a tracker and sync that folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>

#include "base/file_testing.h"
#include "discover/fakediscovery.h"
#include "foldersecret/secret.h"
#include "program_testing.h"
#include "tracker/faketracker_test.h"

namespace tw::tarnwick {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// Generous: two sanitizer builds on a loaded machine with two cores.
constexpr auto kConnectTimeout = std::chrono::seconds(120);
constexpr auto kSyncTimeout = std::chrono::seconds(180);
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

using base::testing::readFile;

struct daemon {
  ProgramEnv env;
  QuietHome home;
  int port = freePort();
  std::string root = env.dir().path() + "/folder";
  std::unique_ptr<Child> child;

  daemon() {
    home = writeQuietHome(env);
    std::filesystem::create_directories(root);
  }

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port); }

  // Loads, changes and saves the configuration.
  void edit(const std::function<void(config::Configuration&)>& change) {
    auto w = config::Load(home.settings(), home.id);
    ASSERT_TRUE(w) << w.error().Text();
    config::Configuration c = (*w)->RawCopy();
    change(c);
    ASSERT_FALSE(config::Wrap(home.settings(), c)->Save());
  }

  // Listening on the own port, the peers known as "dynamic", with or
  // without the discovery server.
  void configure(const std::vector<protocol::DeviceID>& peers, const std::string& discoveryServer) {
    edit([&](config::Configuration& c) {
      c.Options.ListenAddresses = std::vector<std::string>{address()};
      c.Options.ReconnectIntervalS = 5;
      c.Options.GlobalAnnEnabled = !discoveryServer.empty();
      if (!discoveryServer.empty()) {
        c.Options.GlobalAnnServers = std::vector<std::string>{discoveryServer};
      }
      for (const auto& peer : peers) {
        config::DeviceConfiguration d;
        d.DeviceID = peer;
        d.Addresses = std::vector<std::string>{"dynamic"};
        d.AllowedNetworks = std::vector<std::string>{};
        c.Devices->push_back(d);
      }
    });
  }

  // The folder at root, shared with the peers; rescanned every second.
  void share(const std::string& folderID, const std::vector<protocol::DeviceID>& peers) {
    edit([&](config::Configuration& c) {
      auto f = config::NewFolderConfiguration(home.id, folderID, "Shared", fs::FilesystemTypeBasic,
                                              root);
      f.RescanIntervalS = 1;
      f.FSWatcherEnabled = false;
      for (const auto& peer : peers) f.Devices->push_back({.DeviceID = peer});
      c.Folders->push_back(f);
    });
  }

  // The custom discovery file names the peer's loopback address.
  void discoveryFileNames(const daemon& peer) {
    std::ofstream(home.configDir + "/discovery")
        << peer.home.id.String() << " 127.0.0.1:" << peer.port << "\n";
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(root + "/" + name, std::ios::binary) << content;
  }
  bool holds(const std::string& name, const std::string& content) const {
    return std::filesystem::exists(root + "/" + name) && readFile(root + "/" + name) == content;
  }

  void start() { child = env.Start({"-no-browser"}); }

  // Whether the output so far shows a connection to the peer.
  bool connectedTo(const daemon& peer) const {
    return child->out.find(kEstablished + peer.home.id.String()) != std::string::npos;
  }

  // Both streams of the run, also after stop().
  std::string output() const { return lastOut + lastErr; }

  void stop() {
    child->Signal(SIGTERM);
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    lastOut = r.out;
    lastErr = r.err;
    child.reset();
  }

  std::string lastOut, lastErr;
};

// Polls pred until it holds or the time runs out, reading the running
// programs' output meanwhile.
template <typename Pred>
bool eventually(std::initializer_list<daemon*> running, Pred pred,
                std::chrono::seconds within = kSyncTimeout) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    for (auto* d : running) d->child->Drain(100ms);
  }
  return pred();
}

// Waits until each of the two programs logs its connection to the other.
bool connected(daemon& a, daemon& b) {
  return eventually(
      {&a, &b}, [&] { return a.connectedTo(b) && b.connectedTo(a); }, kConnectTimeout);
}

TEST(DynamicPeers, FindEachOtherThroughADiscoveryServerThenThroughCustomDiscoveryFiles) {
  discover::testing::FakeDiscoveryServer server;
  daemon a, b;
  a.configure({b.home.id}, server.ServerURL());
  b.configure({a.home.id}, server.ServerURL());
  a.share("shared", {b.home.id});
  b.share("shared", {a.home.id});
  a.write("from-a.txt", "found through the discovery server");

  // B starts once A is announced, so its first lookup finds A (a lookup
  // before that would be kept negative for a minute).
  a.start();
  ASSERT_TRUE(eventually(
      {&a}, [&] { return !server.Announced(a.home.id).empty(); }, kConnectTimeout))
      << a.child->out << a.child->err;
  ASSERT_EQ(server.Announced(a.home.id), std::vector<std::string>{a.address()});
  b.start();
  EXPECT_TRUE(connected(a, b)) << a.child->out << b.child->out;
  EXPECT_TRUE(eventually(
      {&a, &b}, [&] { return b.holds("from-a.txt", "found through the discovery server"); }))
      << a.child->out << b.child->out;
  EXPECT_TRUE(eventually({&a, &b}, [&] {
    return server.Announced(b.home.id) == std::vector<std::string>{b.address()};
  })) << b.child->out;
  a.stop();
  b.stop();

  // Global announcement off; each discovery file names the other.
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->edit([](config::Configuration& c) { c.Options.GlobalAnnEnabled = false; });
    self->discoveryFileNames(*peer);
  }
  b.write("from-b.txt", "found through the discovery file");
  a.start();
  b.start();
  EXPECT_TRUE(connected(a, b)) << a.child->out << b.child->out;
  EXPECT_TRUE(eventually({&a, &b},
                         [&] { return a.holds("from-b.txt", "found through the discovery file"); }))
      << a.child->out << b.child->out;
  EXPECT_EQ(a.child->out.find("Using discovery server"), std::string::npos);
  a.stop();
  b.stop();
}

// Whether each device announced twice after the other's first announce:
// the answer to the first of those named both devices, and the second
// shows that answer handled (a client handles an answer before it
// announces again).
bool introduced(tracker::testing::FakeTracker& tracker, const protocol::DeviceID& a,
                const protocol::DeviceID& b) {
  const auto announces = tracker.Announces();
  auto firstOf = [&](const protocol::DeviceID& d) {
    for (size_t i = 0; i < announces.size(); i++) {
      if (announces[i].from == d) return i;
    }
    return announces.size();
  };
  auto laterOf = [&](const protocol::DeviceID& d, size_t after) {
    int n = 0;
    for (size_t i = after + 1; i < announces.size(); i++) n += announces[i].from == d;
    return n;
  };
  const size_t firstA = firstOf(a), firstB = firstOf(b);
  return firstA < announces.size() && firstB < announces.size() && laterOf(a, firstB) >= 2 &&
         laterOf(b, firstA) >= 2;
}

// Neither program knows the other: each has the same secret folder, shared
// with no one, and announces it to a tracker on loopback that answers with
// every device announcing the folder. Once both are introduced, the
// discovery files give their addresses.
TEST(DynamicPeers, ATrackerIntroducesTwoProgramsSharingOnlyASecret) {
  tracker::testing::FakeTracker tracker;
  const auto secret = foldersecret::NewSecretKey();
  const std::string text = secret->String(), readOnly = *secret->ReadSecret();
  daemon a, b;
  tracker.Know(a.home.id);
  tracker.Know(b.home.id);
  for (auto* self : {&a, &b}) {
    self->configure({}, "");
    self->edit([&](config::Configuration& c) { c.Options.TrackerURL = tracker.URL(); });
    self->share(text, {});
    // Debug lines of the parts that handle the secret, to show none names it.
    self->env.SetEnv("TWTRACE", "tracker,model");
  }
  a.write("secret.txt", "introduced by the tracker");

  a.start();
  b.start();
  // Announces come every 10 s.
  ASSERT_TRUE(eventually({&a, &b}, [&] { return introduced(tracker, a.home.id, b.home.id); }))
      << a.child->out << b.child->out;
  // Read within 30 s.
  a.discoveryFileNames(b);
  b.discoveryFileNames(a);
  EXPECT_TRUE(connected(a, b)) << a.child->out << a.child->err << b.child->out << b.child->err;
  EXPECT_TRUE(
      eventually({&a, &b}, [&] { return b.holds("secret.txt", "introduced by the tracker"); }))
      << a.child->out << b.child->out;
  a.stop();
  b.stop();

  // Every announce carried a valid code.
  EXPECT_EQ(tracker.BadCodes(), 0);
  // Each wrote the other into its configuration as "dynamic" and into the
  // folder's device list.
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto w = config::Load(self->home.settings(), self->home.id);
    ASSERT_TRUE(w);
    auto [device, known] = (*w)->Device(peer->home.id);
    ASSERT_TRUE(known);
    EXPECT_EQ(*device.Addresses, std::vector<std::string>{"dynamic"});
    auto [folder, ok] = (*w)->Folder(text);
    ASSERT_TRUE(ok);
    const auto sharing = folder.DeviceIDs();
    EXPECT_NE(std::find(sharing.begin(), sharing.end(), peer->home.id), sharing.end());
  }
  // The folder shows by its hash, never by its secret.
  for (const auto* d : {&a, &b}) {
    const std::string out = d->output();
    EXPECT_NE(out.find(secret->Hash()), std::string::npos);
    EXPECT_EQ(out.find(text), std::string::npos);
    EXPECT_EQ(out.find(readOnly), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::tarnwick

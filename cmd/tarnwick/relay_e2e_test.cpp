// Two programs that can reach each other only through a relay on loopback:
// one registers through a relay pool, the other at the relay directly, and
// each names the other by the relay's URL alone. The relay and the pool run
// as a program of their own (tarnwick_fakerelay, beside this test).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "config/config.h"
#include "config/wrapper.h"
#include "program_testing.h"

namespace tw::tarnwick {
namespace {

using testutil::Child;
using testutil::ProgramEnv;
using testutil::QuietHome;
using testutil::RunResult;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kMeetTimeout = std::chrono::seconds(150);
// relayReconnectIntervalM is 1: a lost relay is tried again after a minute.
constexpr auto kRejoinTimeout = std::chrono::seconds(100);

// Starts a program beside this test with its output piped back.
std::unique_ptr<Child> startProgram(const std::string& name, const std::vector<std::string>& args) {
  const std::string prog = std::filesystem::path(testutil::programPath()).parent_path() / name;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  return std::make_unique<Child>(pid, outPipe[0], errPipe[0]);
}

// The relay program, its URL and session port.
struct RelayProgram {
  std::unique_ptr<Child> child;
  std::string url;
  int port = 0;
  int sessionPort = 0;
};

RelayProgram startRelay(const std::string& cert, const std::string& key, int port = 0,
                        int sessionPort = 0) {
  RelayProgram r;
  r.child = startProgram("tarnwick_fakerelay",
                         {"relay", "--cert", cert, "--key", key, "--port", std::to_string(port),
                          "--session-port", std::to_string(sessionPort)});
  if (!r.child->WaitForOutput("\n", 30s)) return r;
  RE2::PartialMatch(r.child->out,
                    R"(relay (relay://127\.0\.0\.1:(\d+)/\?id=\S+) session-port (\d+))", &r.url,
                    &r.port, &r.sessionPort);
  return r;
}

// Writes the other device, known by the relay URL alone, into a home's
// configuration, with edit applied on top.
void addPeer(const QuietHome& h, const protocol::DeviceID& peer, const std::string& relayURL,
             const std::function<void(config::Configuration&)>& edit = {}) {
  auto w = config::Load(h.settings(), h.id);
  ASSERT_TRUE(w) << w.error().Text();
  config::Configuration c = (*w)->RawCopy();
  config::DeviceConfiguration d;
  d.DeviceID = peer;
  d.Addresses = std::vector<std::string>{relayURL};
  c.Devices->push_back(d);
  if (edit) edit(c);
  ASSERT_FALSE(config::Wrap(h.settings(), c)->Save());
}

// A quiet home that listens on one relay address only, with relays on.
QuietHome relayHome(ProgramEnv& env, const std::string& listen) {
  return testutil::writeQuietHome(env, [&](config::Configuration& c) {
    c.Options.ListenAddresses = std::vector<std::string>{listen};
    c.Options.RelaysEnabled = true;
    c.Options.RelayReconnectIntervalM = 1;
  });
}

struct TwoPrograms {
  // Relay and pool up, both homes written (edit applies to both).
  explicit TwoPrograms(const std::function<void(config::Configuration&)>& edit = {}) {
    relayCert = dir.path() + "/relay-cert.pem";
    relayKey = dir.path() + "/relay-key.pem";
    if (!tlsutil::NewCertificate(relayCert, relayKey, "relay", 0)) std::abort();
    relay = startRelay(relayCert, relayKey);
    if (relay.url.empty()) return;
    pool = startProgram("tarnwick_fakerelay", {"pool", "--relay", relay.url});
    if (!pool->WaitForOutput("\n", 30s)) return;
    RE2::PartialMatch(pool->out, R"(pool (\S+))", &poolURL);
    a = relayHome(envA, poolURL);
    b = relayHome(envB, relay.url);
    addPeer(a, b.id, relay.url, edit);
    addPeer(b, a.id, relay.url, edit);
  }
  bool ready() const { return !relay.url.empty() && !poolURL.empty(); }
  // Kills the relay and starts it again on its ports with its certificate;
  // false when the new one does not come up at the same URL.
  bool restartRelay() {
    const std::string url = relay.url;
    const int port = relay.port, sessionPort = relay.sessionPort;
    relay.child->Signal(SIGKILL);
    (void)relay.child->Wait(30s);
    relay = startRelay(relayCert, relayKey, port, sessionPort);
    return relay.url == url;
  }

  fs::testutil::TempDir dir;
  std::string relayCert, relayKey;
  RelayProgram relay;
  std::unique_ptr<Child> pool;
  std::string poolURL;
  ProgramEnv envA, envB;
  QuietHome a, b;
};

TEST(RelayEndToEnd, TwoProgramsMeetOnlyThroughTheRelay) {
  const auto start = std::chrono::steady_clock::now();
  TwoPrograms p;
  ASSERT_TRUE(p.ready()) << p.relay.child->err << (p.pool ? p.pool->err : "");
  auto a = p.envA.Start({"-verbose"});
  auto b = p.envB.Start({"-verbose"});
  const std::string joined = "INFO: Joined relay relay://127.0.0.1:" + std::to_string(p.relay.port);
  ASSERT_TRUE(a->WaitForOutput(joined, kStartTimeout)) << a->out << a->err;
  ASSERT_TRUE(b->WaitForOutput(joined, kStartTimeout)) << b->out << b->err;
  const std::string toB = "INFO: Established secure connection to " + p.b.id.String();
  const std::string toA = "INFO: Established secure connection to " + p.a.id.String();
  ASSERT_TRUE(a->WaitForOutput(toB, kMeetTimeout)) << a->out << a->err;
  ASSERT_TRUE(b->WaitForOutput(toA, kMeetTimeout)) << b->out << b->err;
  // One side dialed, the other was invited. Both may dial at once: each then
  // keeps its own connection and refuses the other's, both drop, and they
  // meet again later; so some meeting has a server end.
  auto invited = [](const std::string& out, const std::string& line) {
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      if (out.substr(at, out.find('\n', at) - at).find("/relay-server") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto meetBy = std::chrono::steady_clock::now() + kMeetTimeout;
  while (!invited(a->out, toB) && !invited(b->out, toA) &&
         std::chrono::steady_clock::now() < meetBy) {
    a->Drain(100ms);
    b->Drain(100ms);
  }
  EXPECT_TRUE(invited(a->out, toB) || invited(b->out, toA)) << a->out << "\n" << b->out;

  // The relay goes away and comes back on the same ports: both register
  // again after the reconnect interval.
  const size_t fromA = a->out.size(), fromB = b->out.size();
  ASSERT_TRUE(p.restartRelay()) << p.relay.child->err;
  EXPECT_TRUE(a->WaitForOutput(joined, kRejoinTimeout, fromA)) << a->out.substr(fromA) << a->err;
  EXPECT_TRUE(b->WaitForOutput(joined, kRejoinTimeout, fromB)) << b->out.substr(fromB) << b->err;

  for (auto* c : {a.get(), b.get()}) {
    c->Signal(SIGTERM);
    RunResult r = c->Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  RecordProperty("seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
}

// Files of a few MiB in all and a deletion, written on one side, appear on
// the other, both ways.
TEST(RelayEndToEnd, AFolderConvergesBothWaysThroughTheRelay) {
  fs::testutil::TempDir roots;
  const std::string rootA = roots.path() + "/a", rootB = roots.path() + "/b";
  std::filesystem::create_directories(rootA);
  std::filesystem::create_directories(rootB);
  TwoPrograms p;
  ASSERT_TRUE(p.ready());
  // The shared folder, added once both IDs are known.
  for (auto* h : {&p.a, &p.b}) {
    auto w = config::Load(h->settings(), h->id);
    ASSERT_TRUE(w);
    config::Configuration c = (*w)->RawCopy();
    auto f = config::NewFolderConfiguration(h->id, "shared", "Shared", fs::FilesystemTypeBasic,
                                            h == &p.a ? rootA : rootB);
    f.RescanIntervalS = 1;
    f.FSWatcherEnabled = false;
    f.Devices->push_back({.DeviceID = h == &p.a ? p.b.id : p.a.id});
    c.Folders->push_back(f);
    ASSERT_FALSE(config::Wrap(h->settings(), c)->Save());
  }
  auto write = [](const std::string& path, size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << data;
  };
  write(rootA + "/big.bin", 3 << 20, 1);
  write(rootA + "/small.txt", 1000, 2);
  write(rootA + "/gone.txt", 10, 3);

  auto a = p.envA.Start({"-verbose"});
  auto b = p.envB.Start({"-verbose"});
  if (!a->WaitForOutput("Startup complete", kStartTimeout)) {
    RunResult r = a->Wait(60s);
    FAIL() << r.out << r.err;
  }
  auto same = [](const std::string& x, const std::string& y) {
    std::ifstream fx(x, std::ios::binary), fy(y, std::ios::binary);
    if (!fx || !fy) return false;
    return std::string(std::istreambuf_iterator<char>(fx), {}) ==
           std::string(std::istreambuf_iterator<char>(fy), {});
  };
  auto eventually = [](auto pred, std::chrono::seconds within = kMeetTimeout) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return pred();
  };
  ASSERT_TRUE(eventually([&] {
    return same(rootA + "/big.bin", rootB + "/big.bin") &&
           same(rootA + "/small.txt", rootB + "/small.txt") &&
           same(rootA + "/gone.txt", rootB + "/gone.txt");
  })) << a->out
      << b->out;
  std::filesystem::remove(rootA + "/gone.txt");
  write(rootB + "/back.txt", 5000, 4);
  EXPECT_TRUE(eventually([&] {
    return !std::filesystem::exists(rootB + "/gone.txt") &&
           same(rootB + "/back.txt", rootA + "/back.txt");
  })) << a->out
      << b->out;

  // After the relay is restarted on its ports, both register again and a
  // new file still reaches the other side.
  const std::string joined = "INFO: Joined relay relay://127.0.0.1:" + std::to_string(p.relay.port);
  const size_t fromA = a->out.size(), fromB = b->out.size();
  ASSERT_TRUE(p.restartRelay()) << p.relay.child->err;
  ASSERT_TRUE(a->WaitForOutput(joined, kRejoinTimeout, fromA)) << a->out.substr(fromA);
  ASSERT_TRUE(b->WaitForOutput(joined, kRejoinTimeout, fromB)) << b->out.substr(fromB);
  write(rootA + "/after.txt", 2000, 5);
  // The relayed connection went with the relay: the dial loop finds it again
  // on its own schedule, which can take a few minutes on a loaded machine.
  EXPECT_TRUE(eventually([&] { return same(rootA + "/after.txt", rootB + "/after.txt"); },
                         2 * kMeetTimeout))
      << a->out << b->out;
}

}  // namespace
}  // namespace tw::tarnwick

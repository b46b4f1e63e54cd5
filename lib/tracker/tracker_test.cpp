/*
 * Drives the tracker client against a fake HTTP tracker and checks the requests it sends, the
 * delay before the next announce and what a reply changes in the configuration. The first two
 * tests check the announce URL and its code without a network. The fixture tests typically script
 * the fake's answer, point a configuration at it, start the service, add a folder and wait for
 * announces to arrive. Where the moment of a reply matters, the answer blocks in a gate shared by
 * the handler threads until the test opens it.
 */
#include "tracker/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "httpclient/testca.h"
#include "tracker/testing_test.h"

namespace tw::tracker {
namespace {

using namespace testing;

std::string hexOf(std::string_view raw) {
  std::string s;
  for (unsigned char c : raw) s += fmt::format("{:02x}", c);
  return s;
}

// The bytes run from 0x20 to 0x3f, so the golden URL shows each kind of escaping: the space
// becomes "+", while "-", "." and the digits stay plain and the rest turn into %XX.
foldersecret::HashBytes fixedHash() {
  foldersecret::HashBytes h;
  for (size_t i = 0; i < h.size(); i++) h[i] = static_cast<uint8_t>(0x20 + i);
  return h;
}

protocol::DeviceID fixedID() {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i);
  return protocol::DeviceID(a);
}

TEST(AnnounceQuery, GoldenForFixedDeviceFolderKeyAndVersion) {
  ClientStatusReport r;
  r.Event = "started";
  auto h = fixedHash();
  r.InfoHash.assign(h.begin(), h.end());
  r.Version = "v1.2.3 (x)";
  r.Port = 22330;
  r.Uploaded = 10;
  r.Downloaded = 20;
  r.Left = 30;
  r.LSize = 0;
  const auto code = AnnounceCode(BuiltinHMACKey(), fixedID(), h);
  // The tracker's own query is merged with the announce parameters and sorted by key, so
  // "b=2&a=x+y" comes out with a before b.
  auto url = AnnounceURL("http://127.0.0.1:1/announce?b=2&a=x+y", r, code);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url,
            "http://127.0.0.1:1/announce?a=x+y&b=2&device_name=&downloaded=20&event=started&"
            "hmac=%B6%2Bw%5DK%40%FD%C0igsF%C6V%08%CC%24o%3E%BA%92fz%9A%06%95%25%E7%DF%C0%D9%C7&"
            "info_hash=+%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F&"
            "left=30&lsize=0&port=22330&uploaded=10&version=v1.2.3+%28x%29");
  // An empty event is left out.
  r.Event = "";
  auto noEvent = AnnounceURL("http://t/announce", r, code);
  ASSERT_TRUE(noEvent);
  EXPECT_EQ(noEvent->find("event="), std::string::npos);
  // "%zz" is no valid percent escape, so the tracker URL is refused instead of being sent on
  // altered.
  EXPECT_FALSE(AnnounceURL("http://t/a?x=%zz", r, code));
}

TEST(AnnounceCode, IsHMACSHA256OfDeviceAndFolderHash) {
  auto changed = ParseHMACKey(std::string(64, '1'));
  ASSERT_TRUE(changed);
  EXPECT_EQ(hexOf(AnnounceCode(*changed, fixedID(), fixedHash())),
            "025b61dec06509e1286062f9ea883fdc6056c61f9f7c3091482f5663dd4f1d22");
  // A key must be 64 hex digits. The last entry has the right length but contains a "g", so it
  // fails on the digit alone.
  for (const char* bad :
       {"", "zz", "5b1e", "5b1e0c7f93a24d6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5g6"}) {
    EXPECT_FALSE(ParseHMACKey(bad)) << bad;
  }
}

class Client : public TrackerFixture {
 protected:
  // A configuration with one secret folder announced to the fake; the
  // service runs on the fake clock.
  config::FolderConfiguration startOne(ServiceOptions o = {}) {
    // start creates svc, so the folder can be added only after it, and the configuration must
    // already hold the folder by then.
    auto f = secretFolder();
    configure(tracker.URL(), {f});
    tracker.Know(myID);
    start(std::move(o));
    svc->AddTrackerFolder(f);
    return f;
  }
  // Runs before the members are destroyed, so a handler still held after a failed assertion wakes
  // up and the tracker can join its thread.
  ~Client() override { gate.Open(); }

  // Holds scripted answers until opened. Declared before the tracker, whose
  // handler threads are joined when it goes, so none outlives the gate.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inFlight = 0, most = 0;
    void Pass() {
      std::unique_lock lk(mu);
      // Counted before the wait, so handlers held at the gate together all show in the peak.
      most = std::max(most, ++inFlight);
      cv.wait(lk, [&] { return open; });
      inFlight--;
    }
    void Open() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      // Several handlers may be waiting, so all are woken. The gate never closes again, and later
      // calls to Pass go straight through.
      cv.notify_all();
    }
    int Most() {
      std::lock_guard lk(mu);
      return most;
    }
  } gate;
  FakeTracker tracker;
};

TEST_F(Client, NextAnnounceFollowsTheReplyIntervalWithinBounds) {
  // An interval of 5 is raised to the 10 second floor, and a min interval of 900 is cut to the 600
  // second ceiling. In the last case the min interval of 60 wins over the interval of 120.
  struct Case {
    std::string extra;
    int64_t interval;
    base::Duration want;
  } cases[] = {
      {"", 5, base::Seconds(10)},
      {"12:min intervali900e", 5, base::Seconds(600)},
      {"12:min intervali60e", 120, base::Seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    tracker.Answer(
        [&](const Announce&) { return FakeResponse{.body = Reply(c.interval, {}, c.extra)}; });
    // The fake keeps its announces across the cases, so each case counts from here.
    const size_t before = tracker.Announces().size();
    startOne();
    ASSERT_TRUE(tracker.WaitAnnounces(before + 1));
    EXPECT_TRUE(nextAnnounceAfter(c.want));
    ASSERT_TRUE(tracker.WaitAnnounces(before + 2));
    svc.reset();
  }
}

TEST_F(Client, BlockedFolderIsReducedToTheOwnDevice) {
  const auto other = idOf(7);
  tracker.Answer([other](const Announce&) {
    // A failure reply that also names a peer. The closing "eee" ends the peer's dictionary, the
    // list and the reply.
    return FakeResponse{.body = "d14:failure reason" + BStr("blocked hash reason: x") +
                                "5:peersld7:peer id" + BStr(rawID(other)) + "eee"};
  });
  auto f = secretFolder();
  // The folder starts out shared with the other device; otherwise finding only the own device at
  // the end would prove nothing.
  f.Devices->push_back({.DeviceID = other});
  configure(tracker.URL(), {f}, [&](config::Configuration& c) {
    config::DeviceConfiguration d;
    d.DeviceID = other;
    d.Name = "user's";
    c.Devices->push_back(d);
  });
  start();
  svc->AddTrackerFolder(f);
  EXPECT_TRUE(nextAnnounceAfter(base::Seconds(10)));
  ASSERT_TRUE(tracker.WaitAnnounces(2));
  // The second announce shows only that a request arrived, so the configuration is read once the
  // service has gone idle.
  ASSERT_TRUE(svc->WaitIdle(base::Seconds(10)));
  auto got = cfg->Folder(f.ID).first.DeviceIDs();
  EXPECT_EQ(got, std::vector{myID});
  EXPECT_TRUE(cfg->Device(other).second) << "a device the user added stays";
}

TEST_F(Client, FailedAnnouncesChangeNothingAndRetryAfter30Seconds) {
  httpclient::testing::FakeServer closed;
  const std::string closedURL = closed.URL("/announce");
  // Five ways to fail, all with the same 30 second retry. The first has the shape of the blocked
  // reply but another reason, so neither its peer nor a reduction of the folder may reach the
  // configuration. The undecodable body stops after a key that has no value.
  struct Case {
    std::string name;
    std::function<FakeResponse(const Announce&)> answer;
    bool closedPort = false;
  } cases[] = {
      {"failure reason",
       [](const Announce&) {
         return FakeResponse{.body = "d14:failure reason" + BStr("nope") + "5:peersld7:peer id" +
                                     BStr(std::string(32, 'Z')) + "eee"};
       }},
      {"status 500", [](const Announce&) { return FakeResponse{.status = 500, .body = "down"}; }},
      {"undecodable", [](const Announce&) { return FakeResponse{.body = "d8:interval"}; }},
      {"silent tracker", [](const Announce&) { return FakeResponse{.hang = true}; }},
      {"closed port", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = secretFolder();
    configure(c.closedPort ? "http://127.0.0.1:1/announce" : tracker.URL(), {f});
    tracker.Know(myID);
    tracker.Answer(c.answer);
    // The short timeout turns the answer that hangs into a failure soon enough for the test.
    start({.requestTimeout = base::Milliseconds(300)});
    // Taken before the folder is added, so that a device added by an announce would show as a
    // difference.
    const auto before = cfg->RawCopy();
    svc->AddTrackerFolder(f);
    EXPECT_TRUE(nextAnnounceAfter(base::Seconds(30)));
    EXPECT_EQ(cfg->RawCopy().Devices, before.Devices);
    EXPECT_EQ(cfg->Folder(f.ID).first.DeviceIDs(), std::vector{myID});
    svc.reset();
  }
}

TEST_F(Client, AtMostFiveExchangesRunAtOnce) {
  tracker.Answer([this](const Announce&) {
    gate.Pass();
    return FakeResponse{.body = Reply(30)};
  });
  std::vector<config::FolderConfiguration> folders;
  for (int i = 0; i < 6; i++) folders.push_back(secretFolder("f" + std::to_string(i)));
  configure(tracker.URL(), folders);
  tracker.Know(myID);
  start();
  for (const auto& f : folders) svc->AddTrackerFolder(f);
  ASSERT_TRUE(tracker.WaitAnnounces(5));
  // The sixth would have arrived by now; it waits for a slot instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tracker.Announces().size(), 5u);
  gate.Open();
  ASSERT_TRUE(tracker.WaitAnnounces(6));
  // The sixth handler enters only after an earlier exchange has freed its slot, so the peak stays
  // at five.
  EXPECT_EQ(gate.Most(), 5);
}

TEST_F(Client, RecordsOfferedDuringAnExchangeCollapseToTheNewest) {
  tracker.Answer([this](const Announce&) {
    gate.Pass();
    return FakeResponse{.body = Reply(30)};
  });
  auto f = secretFolder();
  configure(tracker.URL(), {f});
  tracker.Know(myID);
  // The client is built directly on an Impl, without the service, so that the test itself decides
  // when records are offered. The Impl is declared first because it must outlive the client.
  Service::Impl impl(*cfg, cert, myID, "v1", {}, {.clock = &clock});
  auto c = trackerClient::New(impl, f.ID, *f.FolderInfoHashByte());
  ASSERT_TRUE(tracker.WaitAnnounces(1));
  c->sendFolderAnnounce();  // "started"
  f.Paused = true;
  // Waiting for the change to be committed makes the next record see the folder as paused.
  cfg->SetFolder(f).waiter.Wait();
  c->sendFolderAnnounce();  // "paused", replacing the one before
  gate.Open();
  ASSERT_TRUE(tracker.WaitAnnounces(2));
  ASSERT_TRUE(clock.BlockUntilPending(1));  // armed after the second exchange
  auto got = tracker.Announces();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Get("event"), "started");
  EXPECT_EQ(got[1].Get("event"), "paused");
  c->Stop();
  c.reset();
}

TEST_F(Client, FolderRemovedDuringAnExchangeDropsTheReplyAndSaysStopped) {
  const auto stranger = idOf(9);
  tracker.Answer([this, stranger](const Announce& a) {
    // The farewell gets a plain reply, so the stranger is named only in the reply to the first
    // announce.
    if (a.Get("event") == "stopped") return FakeResponse{.body = Reply(30)};
    gate.Pass();
    return FakeResponse{.body = Reply(30, {{rawID(stranger), "x"}})};
  });
  auto f = startOne();
  ASSERT_TRUE(tracker.WaitAnnounces(1));
  config::Configuration c = cfg->RawCopy();
  c.Folders = std::vector<config::FolderConfiguration>{};
  // The folder leaves the configuration while the first exchange is still held, so its reply finds
  // no folder to apply to.
  cfg->Replace(c).waiter.Wait();
  svc->RemoveTrackerFolder(f);
  EXPECT_TRUE(svc->ClientFolders().empty());
  gate.Open();
  ASSERT_TRUE(tracker.WaitAnnounces(2));
  ASSERT_TRUE(svc->WaitIdle(base::Seconds(10)));
  EXPECT_EQ(tracker.Announces()[1].Get("event"), "stopped");
  EXPECT_FALSE(cfg->Device(stranger).second);
}

TEST_F(Client, RefusedAnnounceReturnsBadRequestAndWritesASafeLine) {
  tracker.Answer(
      [](const Announce&) { return FakeResponse{.status = 403, .body = "no\x1b[2Jway"}; });
  auto f = secretFolder();
  configure(tracker.URL(), {f});
  start();
  std::vector<std::string> lines;
  Service::Impl impl(
      *cfg, cert, myID, "v1", {},
      {.clock = &clock, .errorLine = [&](std::string_view s) { lines.emplace_back(s); }});
  auto r = impl.getTrackerInfo(tracker.URL(), {});
  ASSERT_FALSE(r);
  // The error keeps the raw escape byte of the body, while the line written out shows it as the
  // four characters \x1b, so that it can't act on a terminal.
  EXPECT_EQ(r.error().Text(), "Bad Request no\x1b[2Jway");
  EXPECT_EQ(lines, std::vector<std::string>{"Bad Request no\\x1b[2Jway"});

  // One byte over the limit is enough to fail.
  tracker.Answer(
      [](const Announce&) { return FakeResponse{.body = std::string(kMaxReplyBytes + 1, 'x')}; });
  EXPECT_TRUE(
      base::Is(impl.getTrackerInfo(tracker.URL(), {}).error(), httpclient::ErrBodyTooLarge));
}

TEST_F(Client, HTTPSTrackerSeesTheDeviceCertificateAndTheUserAgent) {
  httpclient::testing::TestCA ca;
  FakeTracker secure({.certificate = ca.Issue({}), .requestClientCertificate = true});
  secure.Know(myID);
  auto f = secretFolder();
  configure(secure.URL(), {f});
  start({.trustFile = ca.TrustFile()});
  svc->AddTrackerFolder(f);
  ASSERT_TRUE(secure.WaitAnnounces(1));
  auto a = secure.Announces()[0];
  EXPECT_TRUE(a.req.tls);
  ASSERT_FALSE(a.req.clientCertificates.empty());
  EXPECT_EQ(protocol::NewDeviceID(a.req.clientCertificates[0]), myID);
  EXPECT_EQ(a.from, myID);
  EXPECT_EQ(a.req.Header("User-Agent"), UserAgent("v1.2.3"));
  EXPECT_TRUE(a.req.Header("User-Agent").starts_with("tarnwick v1.2.3 ("));
  EXPECT_EQ(a.Get("port"), "22330");
  // The service must stop before the local tracker and CA go out of scope, as the fixture would
  // otherwise end it after them.
  svc.reset();
}

TEST_F(Client, KeyOptionChoosesTheCodeAndAMalformedOneFallsBackWithOneWarning) {
  // trackerKey is the key the fake checks codes with. "not hex" can't be parsed, so the client
  // must sign with the built-in key and warn once.
  struct Case {
    std::string option;
    HMACKey trackerKey;
    int warnings;
  } cases[] = {
      {std::string(config::kDefaultTrackerHMACKey), BuiltinHMACKey(), 0},
      {std::string(64, 'a'), *ParseHMACKey(std::string(64, 'a')), 0},
      {"not hex", BuiltinHMACKey(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Made anew for each case and before the service starts, so the count covers this case's
    // warnings only.
    LogLines log;
    FakeTracker t({}, c.trackerKey);
    t.Know(myID);
    auto f = secretFolder();
    configure(t.URL(), {f},
              [&](config::Configuration& cf) { cf.Options.TrackerHMACKey = c.option; });
    start();
    svc->AddTrackerFolder(f);
    ASSERT_TRUE(t.WaitAnnounces(1));
    EXPECT_EQ(t.Announces()[0].from, myID);
    EXPECT_EQ(t.BadCodes(), 0);
    EXPECT_EQ(log.Count("built-in key"), c.warnings);
    svc.reset();
  }
}

}  // namespace
}  // namespace tw::tracker

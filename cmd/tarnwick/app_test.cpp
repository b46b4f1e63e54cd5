// The start and stop order inside one process, with fake folder runners and
// a fake clock for the root supervisor where a test needs them.
#include "app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "beacon/beacon.h"
#include "config/config.h"
#include "foldersecret/secret.h"
#include "fs/testing.h"
#include "httpclient/fakeserver.h"
#include "httpclient/testca.h"
#include "logger/capture_testing.h"
#include "logger/logger.h"
#include "logging.h"
#include "model/fake_runner.h"
#include "model/model_testing.h"
#include "program_testing.h"
#include "startup_testing.h"
#include "tlsutil/certificate.h"

namespace tw::tarnwick {

// An App a test leaves behind on purpose, reachable so it counts as no leak.
App* leftBehindApp = nullptr;

namespace {

using nlohmann::json;

// A home with a device certificate and a quiet configuration, and the
// locations that point there.
class AppTest : public ::testing::Test {
 protected:
  // Runs before the test body, so tests edit cfg afterwards and then call makeApp. The environment
  // variables are set here so that they are in place before an App exists.
  AppTest() {
    ::setenv("TWHASHING", "standard", 1);
    ::setenv("TWDEADLOCKTIMEOUT", "0", 1);
    // The directory has to exist before NewCertificate writes its two files into it.
    configDir = dir.path() + "/conf";
    std::filesystem::create_directories(configDir);
    auto cert =
        tlsutil::NewCertificate(configDir + "/cert.pem", configDir + "/key.pem", "tarnwick", 0);
    EXPECT_TRUE(cert);
    // Derived from the certificate just written, so an App that loads the same files must come up
    // with this ID.
    id = protocol::NewDeviceID(cert->Leaf());
    cfg = config::New(id);
    testutil::quietOptions(cfg);
  }

  // Writes cfg to setting.dat and builds an App on the temporary home without starting it. The App
  // is not handed cfg itself, so the file is how a test's settings reach it, and edits to cfg
  // after this call have no effect on that App. Calling it again overwrites the file, including
  // whatever an earlier App saved there.
  std::unique_ptr<App> makeApp(AppSeams seams = {}) {
    EXPECT_FALSE(config::Wrap(configDir + "/setting.dat", cfg)->Save());
    auto locs = Locations::FromEnvironment();
    EXPECT_TRUE(locs);
    // The configuration directory is a subdirectory of the home, so a test can tell which of the
    // two a path or event came from.
    locs->SetBaseDir(kConfigBaseDir, configDir);
    locs->SetBaseDir(kHomeBaseDir, dir.path());
    EXPECT_FALSE(locs->expandLocations());
    return std::make_unique<App>(RuntimeOptions{}, *locs, std::move(seams));
  }

  // Gives a folder whose root is two levels below the temporary directory, for example
  // paused/root. Neither level is created here, so a test can check that the start made them. The
  // parameter id hides the fixture's device ID, which is why the device is taken from cfg.MyID.
  config::FolderConfiguration folder(const std::string& id, bool paused) {
    auto f = config::NewFolderConfiguration(cfg.MyID, id, "", fs::FilesystemTypeBasic,
                                            dir.path() + "/" + id + "/root");
    f.Paused = paused;
    return f;
  }

  fs::testutil::TempDir dir;
  std::string configDir;
  protocol::DeviceID id;
  config::Configuration cfg;
};

// Calls the two halves of Start separately to look at the state in between: runners already made,
// but not yet serving.
TEST_F(AppTest, FolderRunnersRunOnlyOnceTheModelServes) {
  cfg.Folders->push_back(folder("running", false));
  cfg.Folders->push_back(folder("paused", true));
  model::testing::FakeRunnerFactory runners;
  auto app = makeApp({.factories = runners.Table()});

  app->createServices();
  // One runner for two folders: the paused one must not get any.
  ASSERT_EQ(runners.Made().size(), 1u);
  auto runner = runners.Latest("running");
  ASSERT_NE(runner, nullptr);
  // A runner started too early would be serving by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait before this can let an early runner slip through on a slow machine, but it cannot
  // make a correct start fail.
  EXPECT_EQ(runner->Locked([](auto& r) { return r.serves; }), 0);
  // The paused folder only got its root.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/paused/root"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/paused/root"));
  EXPECT_EQ(runners.Latest("paused"), nullptr);

  app->runServices();
  // Runners serve on other threads, so runServices may return before the count has changed; hence
  // a wait instead of a direct check.
  EXPECT_TRUE(runner->WaitFor([](auto& r) { return r.serves == 1; }));
  app->Stop();
  // Checked without waiting, because Stop must not return until the services it stopped have
  // returned.
  EXPECT_EQ(runner->Locked([](auto& r) { return r.serveReturns; }), 1);
}

TEST_F(AppTest, StartingAndStartupCompleteNameTheDevice) {
  // Subscribed before the App exists: Starting is posted during Start, and a later subscription
  // would miss it.
  auto sub = events::Default().Subscribe(events::kStarting | events::kStartupComplete);
  auto app = makeApp();
  app->Start();
  EXPECT_EQ(app->MyID(), id);
  auto starting = sub->Poll(base::Seconds(10));
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->Type, events::kStarting);
  // The event's home is the configuration directory, not the home base directory above it.
  EXPECT_EQ(*starting->Data, (json{{"home", configDir}, {"myID", id.String()}}));
  auto complete = sub->Poll(base::Seconds(10));
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->Type, events::kStartupComplete);
  EXPECT_EQ(*complete->Data, (json{{"myID", id.String()}}));
  events::Default().Unsubscribe(sub);
  app->Stop();
}

// From the start on, the bus's debug line shows a secret folder by its hash
// and the saved configuration without its API key.
TEST_F(AppTest, SecretsNeverReachTheBusDebugLine) {
  // Follows one key through the bus in two forms, the full secret and the read secret derived from
  // it. Both must come out as the same hash.
  const auto key = foldersecret::NewSecretKey();
  const std::string secret = key->String();
  const std::string readOnly = *key->ReadSecret();
  cfg.GUI.APIKey = "apiK3yApiK3yApiK3y";
  auto app = makeApp();
  // Capturing starts before Start, so the debug lines of the start-up itself are searched for
  // secrets too.
  logger::testing::CapturedText log({"events"});
  app->Start();
  // Puts secrets in the three places JSON allows a string: a plain value, an array element and an
  // object key. The number 3 and the text f1 check that other data passes unchanged.
  const json posted = {
      {"folder", secret}, {"ids", {"f1", readOnly, 3}}, {"summary", {{secret, {"x"}}}}};
  auto sub = events::Default().Subscribe(events::kStateChanged);
  events::Default().Log(events::kStateChanged, posted);
  app->Stop();  // saves the configuration

  const std::string text = log.text();
  const std::string want = R"( StateChanged {"folder":")" + key->Hash() + R"(","ids":["f1",")" +
                           key->Hash() + R"(",3],"summary":{")" + key->Hash() + R"(":["x"]}})";
  EXPECT_THAT(text, ::testing::HasSubstr(want));
  EXPECT_THAT(text, ::testing::ContainsRegex(" ConfigSaved\n"));
  // The first two characters are dropped, so a secret printed with its beginning cut off or
  // altered is still found.
  for (const std::string& s : {secret.substr(2), readOnly.substr(2), cfg.GUI.APIKey}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(s)));
  }
  // Subscribers get the data as posted.
  auto got = sub->Poll(base::Seconds(10));
  ASSERT_TRUE(got);
  // The filter must work on what is printed and leave the event's own data alone, since
  // subscribers need the real folder ID.
  EXPECT_EQ(*got->Data, posted);
  events::Default().Unsubscribe(sub);
  // The filter belongs to the whole process and would otherwise stay installed for the tests that
  // follow.
  events::SetDebugDataFilter(nullptr);
}

TEST_F(AppTest, CandidateBuildsAcceptUsageReporting) {
  constexpr std::string_view kCandidateLine =
      "INFO: Anonymous usage reporting is always enabled for candidate releases.";
  // Shared by both rounds, so its request count adds up. The ordinary build has to go first: it
  // expects 0, then the candidate expects 1.
  httpclient::testing::FakeServer collector;
  for (bool candidate : {false, true}) {
    SCOPED_TRACE(candidate);
    model::testing::LogCapture logs;
    cfg.Options.URInitialDelayS = 0;
    cfg.Options.URURL = collector.URL("/newdata");
    // A copy of the program's own metadata with one field changed, so any difference between the
    // rounds comes from IsCandidate.
    BuildMetadata build = Build();
    build.IsCandidate = candidate;
    auto app = makeApp({.build = build});
    app->Start();
    EXPECT_EQ(logs.Contains(kCandidateLine), candidate);
    // Read back from disk before Stop, which saves as well; this shows that the start itself
    // stored the decision.
    auto saved = config::Load(configDir + "/setting.dat", id);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)->Options().URAccepted, candidate ? 3 : -1);
    // The configuration already holds a report ID, and neither kind of build may replace it.
    EXPECT_EQ((*saved)->Options().URUniqueID, "quiet123");
    if (candidate) {
      // The service runs under the root supervisor: with no initial delay
      // its first report goes out at once.
      for (int i = 0; i < 2000 && collector.Requests().empty(); i++) {
        // 2000 rounds of 5 ms allow about 10 seconds. Running out is not a failure here; the count
        // after Stop decides.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    app->Stop();
    EXPECT_EQ(collector.Requests().size(), candidate ? 1u : 0u);
  }
}

// Ignores its context and Stop: it never returns.
class stubbornService final : public base::Service {
 public:
  base::Error Serve(const base::Context&) override {
    // Releases the test's Recv on started, so the stop begins while this service is certain to be
    // inside Serve.
    started.Close();
    (void)never.Recv();
    return {};
  }
  std::string String() const override { return "stubborn"; }
  base::Chan<base::Unit> started;
  base::Chan<base::Unit> never;
};

TEST_F(AppTest, AServiceThatIgnoresStopDelaysTheExitByTheStopTimeoutAtMost) {
  base::FakeClock clock;
  auto app = makeApp({.clock = &clock});
  app->Start();
  auto stubborn = std::make_shared<stubbornService>();
  app->Root().Add(stubborn);
  (void)stubborn->started.Recv();

  // Other timers may already be waiting on the fake clock. Counting them first lets the test
  // recognise the stop time-out as one more.
  const size_t pending = clock.Pending();
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    // Runs on its own thread because Stop blocks until the fake clock moves, and this test is what
    // moves it.
    app->Stop();
    stopped = true;
  });
  // The stop waits on the fake clock for the services still running.
  ASSERT_TRUE(clock.BlockUntilPending(pending + 1));
  // Goes to 9.999 of the 10 seconds, where Stop must still be waiting; the last millisecond below
  // then has to release it. Together the two steps pin the time-out exactly.
  clock.Advance(base::Seconds(10) - base::Milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  clock.Advance(base::Milliseconds(1));
  stopper.join();
  EXPECT_TRUE(stopped);
  // As in the program, nothing is destroyed under the service left behind:
  // it still runs, and through the root supervisor it holds the services
  // that borrow the App's objects.
  leftBehindApp = app.release();
}

// A beacon that never sends or receives anything, and the address each
// local finder asked for.
class silentBeacon final : public beacon::Interface {
 public:
  base::Error Error() const override { return {}; }
  // Blocks until the context ends and then reports its error. Returning at once would make a
  // caller that reads in a loop spin.
  base::Result<beacon::recv> Recv(const base::Context& ctx) override {
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  base::Error Send(std::vector<uint8_t>, const base::Context&) override { return {}; }
  base::Error Serve(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  std::string String() const override { return "silent"; }
};

struct Beacons {
  std::mutex mu;
  std::vector<std::string> made;
  // The returned functions capture this, so the Beacons object must outlive the App that uses
  // them; the tests declare it first.
  discover::LocalOptions Seams() {
    return {.newBroadcast =
                [this](int port) {
                  std::lock_guard lk(mu);
                  made.push_back("broadcast " + std::to_string(port));
                  return std::make_shared<silentBeacon>();
                },
            .newMulticast =
                [this](const std::string& addr) {
                  std::lock_guard lk(mu);
                  made.push_back("multicast " + addr);
                  return std::make_shared<silentBeacon>();
                }};
  }
};

// Takes the names and ignores the errors, so a finder whose lookups fail still counts as added.
// The tests compare the order too, with capitals before small letters: "IPv6 local" comes before
// "custom".
std::vector<std::string> finderNames(App& app) {
  std::vector<std::string> out;
  for (const auto& [name, err] : app.Discoverer().ChildErrors()) out.push_back(name);
  return out;
}

TEST_F(AppTest, LocalAnnouncementAddsBothLocalFinders) {
  cfg.Options.LocalAnnEnabled = true;
  cfg.Options.LocalAnnPort = 21027;
  cfg.Options.LocalAnnMCAddr = "[ff12::8384]:21027";
  Beacons beacons;
  auto app = makeApp({.localDiscovery = beacons.Seams()});
  app->Start();
  EXPECT_THAT(finderNames(*app), ::testing::ElementsAre("IPv4 local", "IPv6 local", "custom"));
  // The port goes to the broadcast beacon and the address to the multicast one, and each is asked
  // for once.
  EXPECT_THAT(beacons.made,
              ::testing::ElementsAre("broadcast 21027", "multicast [ff12::8384]:21027"));
  app->Stop();
}

// Sets no option, so it relies on the fixture's quiet options leaving local announcement off. The
// custom finder does not depend on that setting.
TEST_F(AppTest, WithoutLocalAnnouncementNoLocalFinderIsAdded) {
  Beacons beacons;
  auto app = makeApp({.localDiscovery = beacons.Seams()});
  app->Start();
  EXPECT_THAT(finderNames(*app), ::testing::ElementsAre("custom"));
  EXPECT_THAT(beacons.made, ::testing::IsEmpty());
  app->Stop();
}

TEST_F(AppTest, AFinderThatCannotBeMadeIsLoggedAndLeftOut) {
  cfg.Options.LocalAnnEnabled = true;
  cfg.Options.LocalAnnPort = 21027;
  // The closing bracket is missing on purpose, so that making the IPv6 finder fails while the IPv4
  // one, which uses the port, still succeeds.
  cfg.Options.LocalAnnMCAddr = "[ff12::8384";
  std::mutex mu;
  std::string out;
  logger::DefaultLogger().SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    out += line;
  });
  Beacons beacons;
  auto app = makeApp({.localDiscovery = beacons.Seams()});
  app->Start();
  EXPECT_THAT(finderNames(*app), ::testing::ElementsAre("IPv4 local", "custom"));
  app->Stop();
  // The output function refers to the local mu and out, so it has to be removed before they go out
  // of scope. Afterwards out can be read without the lock.
  logger::DefaultLogger().SetOutput(nullptr);
  EXPECT_THAT(out, ::testing::HasSubstr("WARNING: IPv6 local discovery: address [ff12::8384: "
                                        "missing ']' in address"));
}

TEST_F(AppTest, GlobalAnnouncementAddsOneFinderPerUsableServer) {
  httpclient::testing::FakeServer server(
      {.certificate = httpclient::testing::SelfSigned(), .requestClientCertificate = true});
  server.Respond({.status = 204});
  const std::string url = server.URL("/v2/");
  cfg.Options.GlobalAnnEnabled = true;
  // One usable server and one with an unsupported scheme: the second must cost a warning, not the
  // start or the first finder.
  cfg.Options.GlobalAnnServers = std::vector<std::string>{url + "?insecure", "ftp://d.example/"};
  std::mutex mu;
  std::string out;
  logger::DefaultLogger().SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    out += line;
  });
  auto app = makeApp();
  app->Start();
  // The finder's name leaves out the ?insecure option, while the log line checked below shows the
  // address as configured.
  EXPECT_THAT(finderNames(*app), ::testing::ElementsAre("custom", "global@" + url));
  app->Stop();
  logger::DefaultLogger().SetOutput(nullptr);
  EXPECT_THAT(out, ::testing::HasSubstr("INFO: Using discovery server " + url + "?insecure"));
  EXPECT_THAT(out, ::testing::HasSubstr("INFO: Using discovery server ftp://d.example/"));
  EXPECT_THAT(out, ::testing::HasSubstr("WARNING: Global discovery: unsupported scheme ftp"));
  EXPECT_THAT(
      out, ::testing::HasSubstr("INFO: Loading custom discovery from " + configDir + "/discovery"));
}

// Reports each request for the latest release; there is never a newer one.
class recordingReleases final : public upgrade::ReleaseSource {
 public:
  // Holds up to 16 unread requests. TrySend does not wait for room, so a test that reads none
  // cannot block the upgrade loop; further requests are dropped.
  base::Chan<std::string> asked{16};
  base::Result<upgrade::Release> Latest(const std::string& url, std::string_view, bool) override {
    (void)asked.TrySend(url);
    return base::Fail(upgrade::ErrNoVersionToSelect);
  }
};

class neverInstalls final : public upgrade::Upgrader {
 public:
  // Refuses whatever it is given. As the release source offers nothing either, these tests cannot
  // replace the running binary.
  base::Error To(const upgrade::Release&) override { return upgrade::ErrUpgradeUnsupported; }
};

class AppUpgradeTest : public AppTest {
 protected:
  // Clears the variable even when a test returns early at a failed assertion, so later tests in
  // this process are not affected.
  ~AppUpgradeTest() override { ::unsetenv("TWNOUPGRADE"); }

  // The version string alone decides the kind of build: v1.2.3 is a release, v1.2.3-rc.1 a
  // candidate and v1.0.0-dev a development build. The App borrows releases and installer; as
  // fixture members they outlive an App that is local to the test body.
  AppSeams seams(const std::string& version) {
    BuildMetadata b = setBuildMetadata(BuildSettings{.version = version});
    return AppSeams{.build = b, .releases = &releases, .installer = &installer};
  }
  // True when the loop asked for the latest release within 10 seconds.
  bool loopAsked() {
    auto [ctx, cancel] = base::WithTimeout({}, base::Seconds(10), base::RealClock());
    // The loop asks from its own thread, so this waits. An empty result means the 10 seconds
    // passed without a request.
    const bool asked = releases.asked.Recv(ctx).has_value();
    cancel();
    return asked;
  }

  recordingReleases releases;
  neverInstalls installer;
  testutil::LogCapture log;
};

TEST_F(AppUpgradeTest, CandidateBuildsAlwaysUpgradeAutomatically) {
  // Zero is the value a candidate must not keep: the start raises it to 12, both in memory and in
  // the saved file.
  cfg.Options.AutoUpgradeIntervalH = 0;
  cfg.Options.ReleasesURL = "http://127.0.0.1:1/meta.json";
  auto app = makeApp(seams("v1.2.3-rc.1"));
  app->Start();
  EXPECT_NE(log.text().find("Automatic upgrade is always enabled for candidate releases."),
            std::string::npos);
  EXPECT_EQ(app->Config().Options().AutoUpgradeIntervalH, 12);
  auto saved = config::Load(configDir + "/setting.dat", id);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->Options().AutoUpgradeIntervalH, 12);
  EXPECT_TRUE(loopAsked());
  app->Stop();
}

TEST_F(AppUpgradeTest, NoLoopWithTWNOUPGRADEOrInADevelopmentBuild) {
  struct Case {
    const char* name;
    const char* version;
    bool noUpgradeEnv;
    const char* wantLine;
  };
  const Case cases[] = {
      {"TWNOUPGRADE", "v1.2.3", true,
       "No automatic upgrades; TWNOUPGRADE environment variable defined."},
      {"TWNOUPGRADE in a candidate", "v1.2.3-rc.1", true,
       "No automatic upgrades; TWNOUPGRADE environment variable defined."},
      {"development build", "v1.0.0-dev", false,
       "Automatic upgrades are off for development builds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.noUpgradeEnv) {
      ::setenv("TWNOUPGRADE", "1", 1);
    } else {
      ::unsetenv("TWNOUPGRADE");
    }
    // A non-zero interval, so the missing loop is due to the variable or the build and not to this
    // setting.
    cfg.Options.AutoUpgradeIntervalH = 6;
    auto app = makeApp(seams(c.version));
    app->Start();
    EXPECT_NE(log.text().find(c.wantLine), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Automatic upgrade is always enabled for candidate"),
              std::string::npos);
    app->Stop();
    app.reset();  // a loop would have asked at once, before it could be stopped
    // Destroying the App joined the loop's thread, if there was one, so no request can arrive
    // after this check.
    EXPECT_FALSE(releases.asked.TryRecv());
  }
}

TEST_F(AppUpgradeTest, AReleaseBuildStartsTheLoop) {
  cfg.Options.AutoUpgradeIntervalH = 6;
  auto app = makeApp(seams("v1.2.3"));
  app->Start();
  // The interval is 6 hours but the wait is 10 seconds, so this also shows that the loop asks once
  // before its first pause.
  EXPECT_TRUE(loopAsked());
  app->Stop();
}

// Every component's debug facility, as the REST API lists it and TWTRACE
// switches it; "relay" has no description and is not listed, and "browser"
// is registered only when a browser is first opened.
TEST(Facilities, EveryFacilityOfTheProgramHasItsDescription) {
  mainLogger();  // the program's own two, registered as it starts
  httpLogger();
  const std::map<std::string, std::string> want = {
      {"beacon", "Multicast and broadcast discovery"},
      {"config", "Configuration loading and saving"},
      {"connections", "Connection handling"},
      {"db", "The database layer"},
      {"dialer", "Dialing connections"},
      {"discover", "Remote device discovery"},
      {"events", "Event generation and logging"},
      {"fs", "Filesystem access"},
      {"http", "REST API"},
      {"main", "Main package"},
      {"model", "The root hub"},
      {"nat", "NAT discovery and port mapping"},
      {"pmp", "NAT-PMP discovery and port mapping"},
      {"pool", "The Memory Pool"},
      {"protocol", "The BEP protocol"},
      {"scanner", "File change detection and hashing"},
      {"sha256", "SHA256 hashing package"},
      {"stats", "Persistent device and folder statistics"},
      {"sync", "Mutexes"},
      {"tracker", "Secret Folder Tracker"},
      {"upgrade", "Binary upgrades"},
      {"upnp", "UPnP discovery and port mapping"},
      {"versioner", "File versioning"},
      {"walkfs", "Filesystem access while walking"},
      {"watchaggregator", "Filesystem event watcher"},
  };
  // Compares whole maps: a facility that is added, removed or described differently fails here
  // until the table is changed to match.
  EXPECT_EQ(logger::DefaultLogger().Facilities(), want);
}

}  // namespace
}  // namespace tw::tarnwick

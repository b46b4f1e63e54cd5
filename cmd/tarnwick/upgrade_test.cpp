// The upgrade actions, run through the built program against a fake release
// server and a fake running copy on 127.0.0.1.
#include "upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "db/leveldb_dbinstance.h"
#include "httpclient/fakeserver.h"
#include "httpclient/testca.h"
#include "program_testing.h"
#include "signature/testing.h"
#include "upgrade/testing.h"

namespace tw::tarnwick {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::RecordingProxy;
using testutil::ProgramEnv;

// Two equal values mean that the file was neither replaced (device, inode) nor rewritten in place
// (size, time), and kept its mode.
struct fileID {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  mode_t mode = 0;
  bool operator==(const fileID&) const = default;
};

fileID idOf(const std::string& path) {
  struct stat st {};
  // A missing file gives all zeros, which differs from the value of a file that exists.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Seconds are scaled to nanoseconds before adding: 2 s and 5 ns give 2000000005.
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_mode};
}

// Sorted, because directory iteration has no fixed order and the result is compared with an exact
// list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The version text of a built program, from its long version.
std::string versionOf(ProgramEnv& env) {
  auto r = env.Run({"-version"});
  std::istringstream in(r.out);
  std::string name, version;
  in >> name >> version;
  return version;
}

// The next patch release after `version` ("v1.2.3-dev" gives "v1.2.4").
std::string newerThan(const std::string& version) {
  // Parts that sscanf cannot read stay zero, so a text without a version gives "v0.0.1".
  int major = 0, minor = 0, patch = 0;
  std::sscanf(version.c_str(), "v%d.%d.%d", &major, &minor, &patch);
  return fmt::format("v{}.{}.{}", major, minor, patch + 1);
}

// Gives each test its own program file in a scratch directory and a home whose ReleasesURL points
// at the fake server. The program runs as a separate process, so tests steer it through saved
// configuration, environment and served answers, and judge it by exit code, output and recorded
// requests.
class UpgradeActionTest : public ::testing::Test {
 protected:
  UpgradeActionTest() {
    // A copy the upgrade may replace: a hard link where the filesystem
    // allows (the installer never writes into the program file), else a copy.
    std::filesystem::create_directories(binDir());
    std::error_code ec;
    std::filesystem::create_hard_link(testutil::programPath(), program(), ec);
    if (ec) std::filesystem::copy_file(testutil::programPath(), program());
    // Has to come before versionOf, which runs whatever program is set here.
    env.SetProgram(program());
    version = versionOf(env);
    home = testutil::writeQuietHome(env, [this](config::Configuration& c) {
      c.Options.ReleasesURL = releases.URL("/meta.json");
      edit(c);
    });
  }
  virtual void edit(config::Configuration&) {}

  std::string binDir() const { return env.dir() / "bin"; }
  std::string program() const { return binDir() + "/tarnwick"; }

  // The listing names one release of this system, its archive on the fake.
  void serveRelease(const std::string& tag, std::string archive) {
    // The same name goes into the listing and the download URL, so a program that picks this asset
    // comes back to the fake under "/dl/".
    const std::string asset = upgrade::testing::AssetName(tag);
    nlohmann::json listing = nlohmann::json::array(
        {{{"tag_name", tag},
          {"prerelease", false},
          {"assets", {{{"name", asset}, {"url", releases.URL("/dl/" + asset)}}}}}});
    // The handler runs after this function has returned, so it captures its own copies of the
    // listing and the archive.
    releases.Handle([listing, archive](const RecordedRequest& r) {
      if (r.target == "/meta.json") return FakeResponse{.body = listing.dump()};
      if (r.target.starts_with("/dl/")) return FakeResponse{.body = archive};
      return FakeResponse{.status = 404};
    });
  }

  FakeServer releases;
  ProgramEnv env;
  std::string version;
  testutil::QuietHome home;
  signature::testing::KeyPair key;
};

TEST_F(UpgradeActionTest, UpgradeCheckTellsWhetherANewerReleaseExists) {
  const std::string newer = newerThan(version);
  // An empty archive is enough, since a check reads only the listing.
  serveRelease(newer, "");
  auto r = env.Run({"-upgrade-check"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(fmt::format(R"(Upgrade available (current "{}" < latest "{}"))", version, newer)),
      std::string::npos)
      << r.out;

  // Together with -reset-database it only looks for an upgrade.
  const std::string db = home.configDir + "/index-v0.14.0.db";
  // A bare directory stands in for the database; its survival is the proof that nothing was reset.
  std::filesystem::create_directories(db);
  // This answer takes the place of the earlier one, so the same program now finds only an older
  // release and ends with 2.
  serveRelease("v0.0.1", "");
  r = env.Run({"-upgrade-check", "-reset-database"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.out.find(
                fmt::format(R"(No upgrade available (current "{}" >= latest "v0.0.1").)", version)),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(db));
  // The listing was asked with the program's User-Agent.
  auto reqs = releases.Requests();
  ASSERT_FALSE(reqs.empty());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(reqs.back().Header("User-Agent").rfind("tarnwick " + version + " (", 0), 0u);
}

TEST_F(UpgradeActionTest, AnArchiveNotSignedByTheBuiltInKeyIsRefused) {
  const std::string newer = newerThan(version);
  // The archive carries a signature, but one made with the fixture's key, so what is tested is the
  // choice of key and not a missing signature.
  serveRelease(newer, upgrade::testing::SignedArchive(key, upgrade::testing::AssetName(newer),
                                                      "#!/bin/sh\necho replaced\n"));
  const fileID before = idOf(program());
  auto r = env.Run({"-upgrade"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Upgrade: incorrect signature"), std::string::npos) << r.out;
  EXPECT_EQ(idOf(program()), before);
  // The refused download must leave no temporary file beside the program.
  EXPECT_EQ(namesIn(binDir()), std::vector<std::string>{"tarnwick"});
}

TEST_F(UpgradeActionTest, TWNOUPGRADEStopsTheUpgradeBeforeAnyRequestButNotTheCheck) {
  serveRelease(newerThan(version), "");
  env.SetEnv("TWNOUPGRADE", "1");
  auto r = env.Run({"-upgrade"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Upgrade: upgrade unsupported"), std::string::npos) << r.out;
  EXPECT_TRUE(releases.Requests().empty());

  r = env.Run({"-upgrade-check"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The list covers both runs; the first left it empty, so this one request belongs to the check.
  EXPECT_EQ(releases.Requests().size(), 1u);
}

// Another copy holds the database: the upgrade goes to its REST API.
class ViaRestTest : public UpgradeActionTest {
 protected:
  ViaRestTest() {
    // Opens the database in the test process, at the path the program uses, so that the program's
    // own open fails. A constructor cannot use ASSERT, hence the EXPECT followed by a guard.
    auto db = db::Open(home.configDir + "/index-v0.14.0.db");
    EXPECT_TRUE(db) << db.error().Text();
    if (db) held = std::move(*db);
    // The archive stays empty because on this path the process ends before its own installer is
    // called.
    serveRelease(newerThan(version), "");
  }
  // The running copy's GUI: the fake, at the all-addresses form of its port.
  void pointGUIAt(const FakeServer& gui, bool tls) {
    // Takes what follows the last colon: "host:4321" gives "4321".
    const std::string port = gui.Addr().substr(gui.Addr().rfind(':') + 1);
    auto cfg = config::Load(home.settings(), home.id);
    ASSERT_TRUE(cfg);
    auto g = (*cfg)->GUI();
    // Nothing can be asked at the all-addresses form as such, so the program has to turn it into a
    // loopback address first.
    g.RawAddress = "0.0.0.0:" + port;
    g.RawUseTLS = tls;
    g.APIKey = "the-api-key";
    (void)(*cfg)->SetGUI(g);
    // Save returns an error that is true on failure. The change must reach the disk, because the
    // program reads the configuration in its own process.
    ASSERT_FALSE((*cfg)->Save());
  }

  std::unique_ptr<db::Instance> held;
};

TEST_F(ViaRestTest, TheRunningCopyIsAskedOnceWithItsAPIKey) {
  FakeServer gui;
  pointGUIAt(gui, false);
  RecordingProxy proxy;
  env.SetEnv("HTTP_PROXY", proxy.URL());
  // Both spellings are set, so that a client reading either one would be caught using the proxy.
  env.SetEnv("http_proxy", proxy.URL());

  auto r = env.Run({"-upgrade"});
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("Attempting upgrade through running tarnwick..."), std::string::npos);
  EXPECT_NE(r.out.find("tarnwick upgrading"), std::string::npos) << r.out;
  auto reqs = gui.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rest/system/upgrade");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), "the-api-key");
  EXPECT_EQ(reqs[0].body, "");
  // Loopback is never reached through a proxy: it would carry the API key.
  EXPECT_TRUE(proxy.Requests().empty());

  // The database is still held, so the second run takes the REST path again and meets the refusal.
  // The line end in the body checks that it is trimmed from the message.
  gui.Respond(FakeResponse{.status = 403, .body = "forbidden\n"});
  r = env.Run({"-upgrade"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Upgrade: forbidden"), std::string::npos) << r.out;
}

// Runs the same action against two HTTPS servers, the first presenting the certificate stored in
// the home and the second a different one.
TEST_F(ViaRestTest, OverHTTPSOnlyTheGUIsOwnCertificateIsAccepted) {
  // Written to the files from which the program loads the GUI's certificate, and also handed to
  // the first fake server.
  auto own = tlsutil::NewCertificate(home.configDir + "/https-cert.pem",
                                     home.configDir + "/https-key.pem", "tarnwick", 0);
  ASSERT_TRUE(own);
  {
    FakeServer gui({.certificate = *own});
    pointGUIAt(gui, true);
    auto r = env.Run({"-upgrade"});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_EQ(gui.Requests().size(), 1u);
  }
  // Carries the same name as the accepted certificate, so a comparison by name alone would let it
  // through.
  FakeServer other({.certificate = httpclient::testing::SelfSigned("tarnwick")});
  pointGUIAt(other, true);
  auto r = env.Run({"-upgrade"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Upgrade:"), std::string::npos) << r.out;
  // The connection must fail during the handshake, before the request with the API key is sent.
  EXPECT_TRUE(other.Requests().empty());
}

}  // namespace
}  // namespace tw::tarnwick

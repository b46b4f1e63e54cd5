/*
 * Runs the configuration start-up against real files in a temporary directory and real TCP ports
 * on the local machine. The fixture redirects the process-wide logger into a string, so the tests
 * can check messages as well as results, and puts it back afterwards. Most cases follow one path:
 * write a ".dat" file, an XML file or both, load, then compare the returned wrapper, the files on
 * disk and the log. Results that should have been saved are read back through config::Load, not
 * trusted from memory.
 */
#include "configstartup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "config/config.h"
#include "config/testutil_test.h"
#include "fs/testing.h"
#include "logger/logger.h"
#include "logging.h"
#include "net/listener.h"

namespace tw::tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const protocol::DeviceID kMe = config::testutil::idOf(0x42, 7);

class ConfigStartup : public ::testing::Test {
 protected:
  // The output function holds a pointer to this fixture. Debug output is switched on because the
  // "load config" and "convert" lines are logged at that level.
  ConfigStartup() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) { log.append(s); });
    mainLogger();  // registered first, so the switch below sticks
    logger::DefaultLogger().SetDebug("main", true);
  }
  // The logger outlives the test, so its output must be reset here; otherwise later messages would
  // be appended to a destroyed string.
  ~ConfigStartup() override {
    logger::DefaultLogger().SetDebug("main", false);
    logger::DefaultLogger().SetOutput({});
  }

  std::string path(std::string_view name) const { return tmp / name; }
  // A document of the given version saved at name (XML for ".xml").
  void save(std::string_view name, int version, std::string folderID = "photos") {
    config::Configuration c = config::New(kMe);
    // This is the version written to the file. On loading it comes back as OriginalVersion, which
    // decides whether start-up archives the file.
    c.Version = version;
    c.Folders->push_back(config::testutil::folder(folderID, "/data/" + folderID));
    ASSERT_FALSE(config::Wrap(path(name), c)->Save());
  }
  // A file that cannot be examined gives 0, so a missing file fails a comparison with 0600 instead
  // of passing by accident.
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::testutil::TempDir tmp;
  std::string log;
};

TEST_F(ConfigStartup, NoFileGivesASavedFirstConfiguration) {
  auto w = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_THAT(log, HasSubstr("INFO: Default config saved. Edit " + path("setting.dat") +
                             " to taste or use the GUI\n"));
  EXPECT_THAT(log, HasSubstr("INFO: We will skip creation of a default folder on first start "
                             "since the proper envvar is set\n"));
  // Loading again from disk shows that the first configuration was really saved, not just
  // returned.
  auto back = config::Load(path("setting.dat"), kMe);
  ASSERT_TRUE(back) << back.error().Text();
  config::Configuration c = (*back)->RawCopy();
  EXPECT_EQ(c.OriginalVersion, config::CurrentVersion);
  EXPECT_TRUE(c.Folders->empty());
  ASSERT_EQ(c.Devices->size(), 1u);
  const auto& self = c.Devices->front();
  EXPECT_EQ(self.DeviceID, kMe);
  // The buffer starts zeroed and the call is offered one byte less than its size, so even a name
  // that fills it ends in a zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(self.Name, host);
  EXPECT_THAT(*self.Addresses, ElementsAre("dynamic"));
  // Only the address is checked, since the default GUI port may be in use on the machine running
  // the test.
  EXPECT_THAT(c.GUI.RawAddress, StartsWith("127.0.0.1:"));
  // Nothing archived: a first configuration reads as the current version.
  EXPECT_FALSE(std::filesystem::exists(path("setting.dat.v28")));
}

TEST_F(ConfigStartup, FirstConfigurationPortsFreeAndTaken) {
  // Two ports that were free a moment ago.
  auto a = net::Listen("tcp", "0.0.0.0:0");
  // Opened while the first listener is still held, so the two ports are sure to differ.
  auto b = net::Listen("tcp", "0.0.0.0:0");
  ASSERT_TRUE(a && b);
  const int guiPort = (*a)->Port(), bepPort = (*b)->Port();
  (*a)->Close();
  (*b)->Close();

  auto free = defaultConfigOnPorts(path("setting.dat"), kMe, guiPort, bepPort);
  ASSERT_TRUE(free) << free.error().Text();
  config::Configuration c = (*free)->RawCopy();
  EXPECT_EQ(c.GUI.RawAddress, "127.0.0.1:" + std::to_string(guiPort));
  // The requested port was free, so the list holds the word "default" although the number is not
  // the program's usual one.
  EXPECT_THAT(*c.Options.ListenAddresses, ElementsAre("default"));
  EXPECT_FALSE(std::filesystem::exists(path("setting.dat")));  // not saved

  // The same two ports are now occupied, which forces both lookups on to a port chosen by the
  // system.
  auto holdGUI = net::Listen("tcp", "127.0.0.1:" + std::to_string(guiPort));
  auto holdBEP = net::Listen("tcp", "0.0.0.0:" + std::to_string(bepPort));
  ASSERT_TRUE(holdGUI && holdBEP);
  auto taken = defaultConfigOnPorts(path("setting.dat"), kMe, guiPort, bepPort);
  ASSERT_TRUE(taken) << taken.error().Text();
  c = (*taken)->RawCopy();
  EXPECT_THAT(c.GUI.RawAddress, StartsWith("127.0.0.1:"));
  EXPECT_NE(c.GUI.RawAddress, "127.0.0.1:" + std::to_string(guiPort));
  // With a substitute port the list must name the address itself, and the relay pool has to be
  // added explicitly.
  ASSERT_EQ(c.Options.ListenAddresses->size(), 2u);
  EXPECT_THAT(c.Options.ListenAddresses->at(0), StartsWith("tcp://0.0.0.0:"));
  EXPECT_NE(c.Options.ListenAddresses->at(0), "tcp://0.0.0.0:" + std::to_string(bepPort));
  EXPECT_EQ(c.Options.ListenAddresses->at(1), config::kDefaultRelayPool);
}

TEST_F(ConfigStartup, GetFreePortTakesTheFirstFreeCandidate) {
  auto held = net::Listen("tcp", "127.0.0.1:0");
  // Held together with the first so that the numbers differ, then closed to make this one the free
  // candidate.
  auto spare = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(held && spare);
  const int taken = (*held)->Port(), freePort = (*spare)->Port();
  (*spare)->Close();
  // The occupied port is tried first and skipped; the second candidate is returned before the
  // system is asked for one.
  EXPECT_EQ(getFreePort("127.0.0.1", {taken, freePort}), freePort);
  auto chosen = getFreePort("127.0.0.1", {taken});
  ASSERT_TRUE(chosen);
  EXPECT_NE(*chosen, taken);
  EXPECT_GT(*chosen, 0);
  // Neither the candidate nor the system's choice can be opened on this host, so the error reaches
  // the caller.
  EXPECT_FALSE(getFreePort("no such host", {taken}));
}

TEST_F(ConfigStartup, UnreadableFilesEndTheStart) {
  // There is no XML file in this test, so the error of the ".dat" file itself must come out. An
  // empty file and a cut off one give the same text.
  struct Row {
    std::string name;
    std::string content;
    std::string want;
  } rows[] = {
      {"empty", "",
       "Failed to load config: unexpected end of file. Truncated or empty configuration?"},
      {"cut off", "\x81\xA1\x31",
       "Failed to load config: unexpected end of file. Truncated or "
       "empty configuration?"},
      {"not a map", "\xC0",
       "Failed to load config: decoding configuration: Configuration: expected a map, got nil"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tmp.Write("setting.dat", r.content);
    auto w = loadConfigAtStartup(path("setting.dat"), kMe);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), r.want);
    // A damaged file is renamed only when a counterpart was loaded in its place. Here there is
    // none, so it must stay under its own name, unchanged.
    EXPECT_EQ(tmp.Read("setting.dat"), r.content);
  }
  std::filesystem::remove(path("setting.dat"));
  // A directory exists but cannot be read as a file. That is not ENOENT, so start-up must stop
  // instead of creating a first configuration.
  std::filesystem::create_directory(path("setting.dat"));
  auto dir = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Text(), StartsWith("Failed to load config: "));
}

TEST_F(ConfigStartup, XMLCounterpartIsConvertedAndKept) {
  // Both an absent ".dat" file and one that exists but holds nothing must lead to the XML
  // document.
  for (const std::string dat : {"missing", "empty"}) {
    SCOPED_TRACE(dat);
    fs::testutil::TempDir d;
    const std::string datPath = d / "setting.dat", xmlPath = d / "setting.xml";
    config::Configuration c = config::New(kMe);
    c.Folders->push_back(config::testutil::folder("photos", "/data/photos"));
    ASSERT_FALSE(config::Wrap(xmlPath, c)->Save());
    // Kept for comparison after the load: the conversion may read the XML file but must not change
    // it.
    const std::string xml = d.Read("setting.xml");
    if (dat == "empty") d.Write("setting.dat", "");
    log.clear();

    auto w = loadConfigAtStartup(datPath, kMe);
    ASSERT_TRUE(w) << w.error().Text();
    // The document came from the XML file, yet the wrapper must point at the ".dat" file so that
    // later saves go there.
    EXPECT_EQ((*w)->ConfigPath(), datPath);
    EXPECT_TRUE((*w)->Folder("photos").second);
    EXPECT_EQ(d.Read("setting.xml"), xml);
    auto saved = config::Load(datPath, kMe);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_TRUE((*saved)->Folder("photos").second);
    EXPECT_THAT(log, HasSubstr("load config [" + datPath + "] attempt load [" + xmlPath + "]"));
    EXPECT_THAT(log, HasSubstr("convert [" + xmlPath + "] -> [" + datPath + "]"));
    EXPECT_THAT(log, Not(HasSubstr("Default config saved")));
  }
}

TEST_F(ConfigStartup, FailingFallbackIsLoggedAndRefused) {
  tmp.Write("setting.xml", "<configuration");
  auto w = loadConfigFallback(path("setting.dat"), kMe);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "[" + path("setting.dat") + "] is not a valid fallback config file");
  EXPECT_THAT(log, HasSubstr("load config \u3010" + path("setting.xml") + "]["));

  // Another ending is refused before any file is read, with the same text as a counterpart that
  // failed to load.
  auto notDat = loadConfigFallback(path("setting.cfg"), kMe);
  ASSERT_FALSE(notDat);
  EXPECT_EQ(notDat.error().Text(),
            "[" + path("setting.cfg") + "] is not a valid fallback config file");
}

TEST_F(ConfigStartup, ABrokenXMLFileAloneEndsTheStartAndNothingIsWritten) {
  const std::string xml = "<configuration version=\"28\"><folder id=\"photos\"";
  tmp.Write("setting.xml", xml);
  auto w = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_FALSE(w);
  // The ".dat" file is missing, but the error must be the XML parser's. Reporting the missing file
  // would hide the real cause.
  EXPECT_THAT(w.error().Text(),
              StartsWith("Failed to load config: decoding configuration: XML at offset "));
  // Had defaults been saved here, the next start would have found them and passed over the user's
  // broken XML file.
  EXPECT_FALSE(tmp.Exists("setting.dat"));
  EXPECT_EQ(tmp.Read("setting.xml"), xml);
  EXPECT_THAT(log, Not(HasSubstr("Default config saved")));
}

TEST_F(ConfigStartup, ADamagedFileIsKeptBesideItselfAndTheOlderXMLLoadedInstead) {
  struct Row {
    std::string name;
    std::string content;
  } rows[] = {
      {"cut off", "\x81\xA1\x31"},
      {"garbage", "\xC0 not a configuration"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::testutil::TempDir d;
    config::Configuration c = config::New(kMe);
    c.Folders->push_back(config::testutil::folder("photos", "/data/photos"));
    ASSERT_FALSE(config::Wrap(d / "setting.xml", c)->Save());
    d.Write("setting.dat", r.content);
    // Built in the local zone because the kept file's name uses local time. 06:07:08 on 5 March
    // 2024 therefore gives "20240305060708" wherever the test runs.
    base::FakeClock clock(base::Time::Date(2024, 3, 5, 6, 7, 8, 0, base::Zone::Local()));
    log.clear();

    auto w = loadConfigAtStartup(d / "setting.dat", kMe, clock);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_TRUE((*w)->Folder("photos").second);
    const std::string kept = d / "setting.dat.damaged.20240305060708";
    // The damaged content must survive byte for byte under the new name, since that copy is what
    // the user has to recover from.
    EXPECT_EQ(d.Read("setting.dat.damaged.20240305060708"), r.content);
    EXPECT_THAT(log, HasSubstr("WARNING: Could not load " + (d / "setting.dat")));
    EXPECT_THAT(log, HasSubstr("; kept it as " + kept + " and loaded " + (d / "setting.xml") +
                               " instead\n"));
    // The old name now holds the converted document, so a second start would load it directly.
    auto saved = config::Load(d / "setting.dat", kMe);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_TRUE((*saved)->Folder("photos").second);
  }
}

TEST_F(ConfigStartup, TrailingDataAfterTheFileIsReportedAndIgnored) {
  save("setting.dat", config::CurrentVersion);
  const std::string stored = tmp.Read("setting.dat");
  // "appended" is eight bytes long, the number the warning has to report.
  tmp.Write("setting.dat", stored + "appended");
  auto w = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE((*w)->Folder("photos").second);
  EXPECT_THAT(log,
              HasSubstr("WARNING: Ignored 8 bytes of trailing data after the configuration in " +
                        path("setting.dat") + "\n"));
  log.clear();
  // The same file without the extra bytes must load silently, which ties the warning to them.
  tmp.Write("setting.dat", stored);
  ASSERT_TRUE(loadConfigAtStartup(path("setting.dat"), kMe));
  EXPECT_THAT(log, Not(HasSubstr("trailing")));
}

TEST_F(ConfigStartup, OlderVersionIsArchivedThenRewritten) {
  save("setting.dat", 27);
  const std::string old = tmp.Read("setting.dat");
  auto w = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_THAT(log, HasSubstr("INFO: Archiving a copy of old config file format at: " +
                             path("setting.dat.v27") + "\n"));
  // The archive equals the file as it was before the load, so the copy was taken ahead of the
  // rewrite.
  EXPECT_EQ(tmp.Read("setting.dat.v27"), old);
  EXPECT_EQ(modeOf(path("setting.dat.v27")), 0600u);
  auto back = config::Load(path("setting.dat"), kMe);
  ASSERT_TRUE(back);
  // The rewritten file now reads as the current version, so the next start will not archive it
  // again.
  EXPECT_EQ((*back)->RawCopy().OriginalVersion, config::CurrentVersion);
  EXPECT_TRUE((*back)->Folder("photos").second);
}

TEST_F(ConfigStartup, CurrentVersionIsLeftAlone) {
  save("setting.dat", config::CurrentVersion);
  const std::string before = tmp.Read("setting.dat");
  auto w = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_TRUE(w) << w.error().Text();
  // A current file must come through a start with the same bytes and with no archive beside it.
  EXPECT_EQ(tmp.Read("setting.dat"), before);
  EXPECT_FALSE(tmp.Exists("setting.dat.v28"));
  EXPECT_THAT(log, Not(HasSubstr("Archiving")));
}

TEST_F(ConfigStartup, ArchiveFailureEndsTheStart) {
  save("setting.dat", 27);
  // A directory under the archive's name makes opening it for writing fail for any user, root
  // included, which removing permissions would not.
  std::filesystem::create_directory(path("setting.dat.v27"));
  auto w = loadConfigAtStartup(path("setting.dat"), kMe);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Text(), StartsWith("Config archive: open " + path("setting.dat.v27")));
}

TEST_F(ConfigStartup, CommandLineLoadingFallsBackWithoutSaving) {
  auto [fresh, err] = loadOrDefaultConfig(path("setting.dat"), protocol::EmptyDeviceID);
  ASSERT_NE(fresh, nullptr);
  // The wrapper and the error come back together: the defaults are usable, and the error tells
  // that no file was found.
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_FALSE(tmp.Exists("setting.dat"));

  save("setting.xml", config::CurrentVersion, "music");
  auto [converted, err2] = loadOrDefaultConfig(path("setting.dat"), protocol::EmptyDeviceID);
  ASSERT_NE(converted, nullptr);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(converted->Folder("music").second);
  // Unlike the defaults above, a converted XML document is saved at once, even on the command-line
  // path.
  EXPECT_TRUE(tmp.Exists("setting.dat"));

  // The XML file with "music" is still there, so finding "books" below shows that a readable
  // ".dat" file takes precedence.
  save("setting.dat", config::CurrentVersion, "books");
  auto [loaded, err3] = loadOrDefaultConfig(path("setting.dat"), protocol::EmptyDeviceID);
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(err3);
  EXPECT_TRUE(loaded->Folder("books").second);
}

TEST_F(ConfigStartup, CopyFileWritesAPrivateCopy) {
  tmp.Write("src", "content");
  // Longer than the new content, so leftover bytes would show if the file were not truncated. The
  // wider mode set next checks that copying also tightens an existing file.
  tmp.Write("dst", "longer old content");
  ::chmod(path("dst").c_str(), 0644);
  ASSERT_FALSE(copyFile(path("src"), path("dst")));
  EXPECT_EQ(tmp.Read("dst"), "content");
  EXPECT_EQ(modeOf(path("dst")), 0600u);

  auto err = copyFile(path("absent"), path("dst2"));
  EXPECT_EQ(err.Errno(), ENOENT);
  // The source is read before the destination is opened, so a failed read must not leave an empty
  // file behind.
  EXPECT_FALSE(tmp.Exists("dst2"));
}

}  // namespace
}  // namespace tw::tarnwick

/*
 * Drives complete installations against a temporary directory, with archives signed by a key made
 * for the test and served from memory. The fixture joins three parts: a fetcher that answers by
 * URL, file operations that do the real work but can be watched or made to fail, and a small
 * "program" in bin. Tests put an archive under a URL, call To or ToURL, and then compare the
 * directory's contents, the modes and the recorded operations. Since a successful installer keeps
 * its lock, each scenario makes its own. The last test stands apart and looks at the built-in
 * signing key.
 */
#include "upgrade/upgrade_supported.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/file_testing.h"
#include "fs/testing.h"
#include "signature/signature.h"
#include "signature/testing.h"
#include "upgrade/testing.h"

namespace tw::upgrade {
namespace {

using namespace testing;
using signature::testing::KeyPair;

const std::string kOldProgram = "#!old program\n";
// At 100014 bytes it is larger than the 64 KiB buffer in writeBinary, so extraction needs more
// than one round of reading and writing.
const std::string kNewProgram = "#!new program\n" + std::string(100000, 'x');
const std::string kURL = "http://127.0.0.1:1/dl/" + AssetName("v1.3.0");

using base::testing::readFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A missing file gives 0, which fails the comparison with the expected mode instead of needing a
  // check of its own.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The directory iterator promises no order, so the names are sorted to compare with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Serves bodies by URL and counts requests.
class memFetcher final : public Fetcher {
 public:
  std::map<std::string, std::string> bodies;
  int requests = 0;
  base::Result<Response> Get(const std::string& url, const std::vector<Header>&,
                             size_t maxBodyBytes) override {
    requests++;
    auto it = bodies.find(url);
    // An unknown URL is an answer and not an error, in keeping with the rule that only transport
    // failures are errors.
    if (it == bodies.end()) return Response{404, "404 Not Found", "<html>not found</html>"};
    return Response{200, "200 OK", it->second.substr(0, maxBodyBytes)};
  }
};

// The real operations, watched: `before` sees each one before it runs, and
// chosen ones fail.
class watchedOps final : public ReplaceOps {
 public:
  // Does nothing by default, so run can call it without first asking whether it is set.
  std::function<void(std::string_view op, const std::string& path)> before = [](auto, auto&) {};
  bool failLink = false;
  bool failRename = false;
  std::vector<std::string> done;

  base::Error Remove(const std::string& p) override {
    return run("remove", p, [&] { return RealReplaceOps().Remove(p); });
  }
  base::Error Link(const std::string& from, const std::string& to) override {
    // A refused link returns before run, so it neither reaches the hook nor shows up in done. The
    // same goes for a refused rename.
    if (failLink) return base::NewError("link refused");
    return run("link", from, [&] { return RealReplaceOps().Link(from, to); });
  }
  base::Error Copy(const std::string& from, const std::string& to) override {
    return run("copy", from, [&] { return RealReplaceOps().Copy(from, to); });
  }
  base::Error Chmod(const std::string& p, mode_t m) override {
    return run("chmod", p, [&] { return RealReplaceOps().Chmod(p, m); });
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (failRename) return base::NewError("rename refused");
    return run("rename", from, [&] { return RealReplaceOps().Rename(from, to); });
  }
  base::Error SyncDir(const std::string& d) override {
    return run("syncdir", d, [&] { return RealReplaceOps().SyncDir(d); });
  }

 private:
  base::Error run(std::string_view op, const std::string& path,
                  const std::function<base::Error()>& fn) {
    // The hook runs while the files are still as the previous step left them. The operation is
    // recorded before it runs, so done also lists those that then fail. For link, copy and rename
    // the path is the source.
    before(op, path);
    done.emplace_back(op);
    return fn();
  }
};

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    // The program sits one level down so that a file written outside its directory would show up
    // in the temporary directory above.
    std::filesystem::create_directory(dir / "bin");
    writeProgram(program, kOldProgram);
  }

  static void writeProgram(const std::string& path, const std::string& content) {
    // The stream is a temporary that is closed at the end of this statement, so the content is on
    // file before the mode is set. The mode is set explicitly because files made by a stream are
    // not executable.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0755);
  }

  // The installer keeps a reference to the fetcher and a pointer to ops, both members of the
  // fixture, so it must not outlive the test.
  std::unique_ptr<Installer> newInstaller() {
    return std::make_unique<Installer>(fetcher,
                                       Installer::Options{.runningVersion = "v1.2.0",
                                                          .publicKeyPEM = key.PublicPEM(),
                                                          .programPath = [this] { return program; },
                                                          .ops = &ops});
  }

  void expectUntouched() {
    EXPECT_EQ(readFile(program), kOldProgram);
    EXPECT_EQ(modeOf(program), 0755u);
    // The exact list also rules out a leftover temporary file and a ".old" made too early.
    EXPECT_EQ(namesIn(dir / "bin"), std::vector<std::string>{"tarnwick"});
  }

  // Must be declared before program, whose initialiser uses it; members are initialised in the
  // order of their declaration.
  fs::testutil::TempDir dir;
  const std::string program = dir / "bin/tarnwick";
  KeyPair key;
  memFetcher fetcher;
  watchedOps ops;
};

TEST_F(InstallerTest, SuccessReplacesTheProgramAndKeepsThePreviousOne) {
  // A ".old" from an earlier upgrade is in the way here. link does not overwrite, so the
  // installation has to remove it first.
  writeProgram(program + ".old", "an older program");
  fetcher.bodies[kURL] = SignedArchive(key, AssetName("v1.3.0"), kNewProgram);
  // Between any two steps the program path holds a complete program.
  ops.before = [&](std::string_view op, const std::string& path) {
    const std::string now = readFile(program);
    EXPECT_TRUE(now == kOldProgram || now == kNewProgram) << "before " << op;
    // The download becomes executable only after its check.
    if (op == "chmod") {
      EXPECT_EQ(modeOf(path), 0600u);
    }
  };
  auto inst = newInstaller();

  // The returned error tests false on success.
  ASSERT_FALSE(inst->To(ReleaseAt("v1.3.0", kURL)));
  EXPECT_EQ(readFile(program), kNewProgram);
  EXPECT_EQ(modeOf(program), 0755u);
  EXPECT_EQ(readFile(program + ".old"), kOldProgram);
  EXPECT_EQ(namesIn(dir / "bin"), (std::vector<std::string>{"tarnwick", "tarnwick.old"}));
  // The remove is the one for the earlier ".old". There is no copy because the link worked, and no
  // second remove because the temporary file became the program.
  EXPECT_EQ(ops.done, (std::vector<std::string>{"chmod", "remove", "link", "rename", "syncdir"}));

  // The lock stays taken: no second installation, not even a request.
  EXPECT_TRUE(base::Is(inst->To(ReleaseAt("v1.3.0", kURL)), ErrUpgradeInProgress));
  EXPECT_TRUE(base::Is(inst->ToURL(kURL), ErrUpgradeInProgress));
  EXPECT_EQ(fetcher.requests, 1);
}

TEST_F(InstallerTest, FailuresLeaveTheProgramAndFreeTheLock) {
  const std::string name = AssetName("v1.3.0");
  // Built by hand over the same message verifyUpgrade checks, name, newline, program, so that the
  // rows below can spoil one thing at a time.
  const std::string goodSig = key.Sign(name + "\n" + kNewProgram);
  const Entry prog{.name = "tarnwick", .data = kNewProgram};
  const Entry sig{.name = "release.sig", .data = goodSig};
  struct Case {
    const char* name;
    std::string archive;
    std::string want;  // the error's text, or its start
  };
  // Some rows sit right at a limit. The big entry declares 67108865 bytes, one more than allowed,
  // so the search ends before the program is reached. The oversized signature begins with 10240
  // filler bytes, exactly what is read, so the good signature behind them is cut off. The row for
  // the damaged gzip expects an empty text, which every message starts with, so it only asks for
  // some error.
  const Case cases[] = {
      {"no signature", MakeArchive({prog}), "no signature found"},
      {"program two levels deep", MakeArchive({{.name = "a/b/tarnwick", .data = kNewProgram}, sig}),
       "no upgrade found"},
      {"program after an entry declaring more than 64 MiB",
       MakeArchive({{.name = "big", .data = "", .declaredSize = (64 << 20) + 1}, prog, sig}),
       "no upgrade found"},
      {"signature over the raw digest",
       MakeArchive(
           {prog, {.name = "release.sig", .data = key.SignDigestBytes(name + "\n" + kNewProgram)}}),
       "incorrect signature"},
      {"signed under another asset name", SignedArchive(key, AssetName("v1.2.9"), kNewProgram),
       "incorrect signature"},
      {"signature over 10240 bytes",
       MakeArchive({prog, {.name = "release.sig", .data = std::string(10240, '#') + goodSig}}),
       "unsupported signature format"},
      {"signed by another key", SignedArchive(KeyPair(), name, kNewProgram), "incorrect signature"},
      {"HTML page", "<html><body>Service unavailable</body></html>", "gzip: invalid header"},
      {"plain tar", MakeArchive({prog, sig}, Format::kTar), "gzip: invalid header"},
      {"zip", MakeArchive({prog, sig}, Format::kZip), "gzip: invalid header"},
      {"damaged gzip", MakeArchive({prog, sig}).substr(0, 200), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher.bodies[kURL] = c.archive;
    // The list lives in the fixture and would otherwise carry operations from the row before into
    // the count below.
    ops.done.clear();
    auto inst = newInstaller();
    const base::Error err = inst->To(ReleaseAt("v1.3.0", kURL));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    expectUntouched();
    // A download that fails its check is not made executable at any point, not even for a moment.
    EXPECT_EQ(std::count(ops.done.begin(), ops.done.end(), "chmod"), 0);
    // The lock is free again: the same failure, not "in progress".
    EXPECT_EQ(inst->To(ReleaseAt("v1.3.0", kURL)).Text(), err.Text());
  }
}

TEST_F(InstallerTest, NoAssetOfThisSystemAsksForNothing) {
  // The tag is right and only the architecture differs, so the prefix does not match. To then
  // gives up before any request is made.
  Release rel{.Tag = "v1.3.0",
              .Assets = {{.URL = kURL, .Name = "tarnwick-linux-other-v1.3.0.tgz"}}};
  auto inst = newInstaller();
  EXPECT_TRUE(base::Is(inst->To(rel), ErrNoReleaseDownload));
  EXPECT_EQ(fetcher.requests, 0);
  expectUntouched();
}

// ToURL does not compare the name with the prefix for this system, so a file with any name can be
// installed as long as it is signed under that name.
TEST_F(InstallerTest, ToURLSignsOverTheLastSegment) {
  const std::string url = "http://127.0.0.1:1/some/where/custom-build.tgz";
  fetcher.bodies[url] = SignedArchive(key, "custom-build.tgz", kNewProgram);
  ASSERT_FALSE(newInstaller()->ToURL(url));
  EXPECT_EQ(readFile(program), kNewProgram);
}

TEST_F(InstallerTest, ProgramEntryOutsideTheDirectoryIsWrittenInsideIt) {
  const std::string name = AssetName("v1.3.0");
  fetcher.bodies[kURL] =
      MakeArchive({{.name = "../tarnwick", .data = kNewProgram},
                   {.name = "release.sig", .data = key.Sign(name + "\n" + kNewProgram)}});
  ASSERT_FALSE(newInstaller()->To(ReleaseAt("v1.3.0", kURL)));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"bin"});
  EXPECT_EQ(readFile(program), kNewProgram);
}

TEST_F(InstallerTest, OfTwoProgramEntriesTheLaterIsInstalled) {
  const std::string name = AssetName("v1.3.0");
  fetcher.bodies[kURL] =
      MakeArchive({{.name = "tarnwick", .data = "the first"},
                   {.name = "dir/tarnwick", .data = kNewProgram},
                   {.name = "release.sig", .data = key.Sign(name + "\n" + kNewProgram)}});
  ASSERT_FALSE(newInstaller()->To(ReleaseAt("v1.3.0", kURL)));
  EXPECT_EQ(readFile(program), kNewProgram);
  EXPECT_EQ(namesIn(dir / "bin"), (std::vector<std::string>{"tarnwick", "tarnwick.old"}));
}

TEST_F(InstallerTest, FailingFinalRenameKeepsTheOldProgram) {
  fetcher.bodies[kURL] = SignedArchive(key, AssetName("v1.3.0"), kNewProgram);
  ops.failRename = true;
  auto inst = newInstaller();
  // By now the link to ".old" has been made and the download verified. The refused rename removes
  // the download again and leaves the program path alone.
  EXPECT_EQ(inst->To(ReleaseAt("v1.3.0", kURL)).Text(), "rename refused");
  EXPECT_EQ(readFile(program), kOldProgram);
  EXPECT_EQ(modeOf(program), 0755u);
  // Only the link of the previous program is left beside it.
  EXPECT_EQ(namesIn(dir / "bin"), (std::vector<std::string>{"tarnwick", "tarnwick.old"}));
  ops.failRename = false;
  // The same installer is used again, which works only because the failure gave the lock back. The
  // ".old" left by the first try is removed and linked anew.
  EXPECT_FALSE(inst->To(ReleaseAt("v1.3.0", kURL)));
  EXPECT_EQ(readFile(program), kNewProgram);
  EXPECT_EQ(readFile(program + ".old"), kOldProgram);
}

TEST_F(InstallerTest, PreviousProgramIsCopiedWhereLinkingFails) {
  fetcher.bodies[kURL] = SignedArchive(key, AssetName("v1.3.0"), kNewProgram);
  ops.failLink = true;
  ASSERT_FALSE(newInstaller()->To(ReleaseAt("v1.3.0", kURL)));
  EXPECT_EQ(readFile(program), kNewProgram);
  EXPECT_EQ(readFile(program + ".old"), kOldProgram);
  // A link would share the mode with the original, but a copy has to be given it, so the mode is
  // checked here.
  EXPECT_EQ(modeOf(program + ".old"), 0755u);
}

TEST(SigningKeyTest, IsAP521PublicKey) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(kSigningKey.data(), static_cast<int>(kSigningKey.size())), &BIO_free);
  // Parsing gives null for damaged PEM text, and the assertion stops the test before the key is
  // used.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  // secp521r1 is the name OpenSSL uses for the curve P-521.
  EXPECT_STREQ(group, "secp521r1");
  // Usable by the check: another key's signature is incorrect, not unusable.
  struct emptyReader final : base::Reader {
    // Ends at once, so the message is empty, just like the one signed below. That leaves the key
    // as the only thing that does not match.
    base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrEOF); }
  } data;
  EXPECT_TRUE(base::Is(signature::Verify(kSigningKey, KeyPair().Sign(""), data),
                       signature::ErrIncorrectSignature));
}

}  // namespace
}  // namespace tw::upgrade

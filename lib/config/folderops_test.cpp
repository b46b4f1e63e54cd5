/*
 * These tests run a folder's disk operations against real temporary directories: creating and
 * checking its root and marker, writing the default ignore list, measuring free space and choosing
 * a versioner. Most cases prepare a folder first, because preparation caches the filesystem that
 * the operations then work through. A base::Error converts to true when it holds an error, so
 * EXPECT_FALSE on such a call means success. The last tests need no disk and check that the
 * description, hashes and device list of a secret folder come out without exposing the secret.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/internal.h"
#include "config/testutil_test.h"
#include "fs/forwarding.h"
#include "fs/testing.h"
#include "ignore/ignore.h"
#include "versioner/simple.h"
#include "versioner/versioner.h"

namespace tw::config {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

// prepare changes its argument in place, caching the filesystem and filling defaults such as the
// marker name, so it must run before the folder is returned.
FolderConfiguration preparedFolder(const std::string& path) {
  FolderConfiguration f = folder("f", path);
  prepare(f);
  return f;
}

// A newline follows every line, the last one included, so the result can be compared byte for byte
// with the file on disk.
std::string defaultIgnoreText() {
  std::string text;
  for (const auto& line : DefaultIgnoreLines()) text += line + "\n";
  return text;
}

// Walks the states in order: no root, root without marker, then both. Each failure must name the
// first thing missing.
TEST(FolderOperations, RootAndMarkerAreCheckedAndCreatedInTurn) {
  fs::testutil::TempDir dir;
  const FolderConfiguration f = preparedFolder(dir / "a/b/root");
  EXPECT_EQ(f.CheckPath(), ErrPathMissing);
  EXPECT_EQ(f.CreateMarker(), ErrPathMissing);
  // Neither the check nor the failed marker creation may make the root or its parents; only
  // CreateRoot does, and it makes the whole chain a/b/root.
  EXPECT_FALSE(dir.Exists("a"));

  ASSERT_FALSE(f.CreateRoot());
  EXPECT_EQ(f.CheckPath(), ErrMarkerMissing);
  ASSERT_FALSE(f.CreateRoot());  // exists: nothing to do

  ASSERT_FALSE(f.CreateMarker());
  EXPECT_FALSE(f.CheckPath());
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b/root/.tarnwick").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Creating the marker also writes the default ignore list inside it.
  EXPECT_EQ(dir.Read("a/b/root/.tarnwick/ignoreList"), defaultIgnoreText());
  // Written through a temporary file that is gone now.
  for (const auto& e : std::filesystem::directory_iterator(dir / "a/b/root/.tarnwick")) {
    EXPECT_EQ(e.path().filename(), "ignoreList");
  }
  // Marking again changes nothing.
  EXPECT_FALSE(f.CreateMarker());
}

// Reads the written file back through the real matcher, so a default line that the parser would
// drop or alter shows up as a difference in Lines().
TEST(FolderOperations, DefaultIgnoreFileIsWhatTheMatcherReads) {
  fs::testutil::TempDir dir;
  const FolderConfiguration f = preparedFolder(dir.path());
  EXPECT_TRUE(f.CreateIgnoreList());  // no marker directory to hold it yet
  ASSERT_FALSE(f.CreateMarker());
  auto m = ignore::New(f.Filesystem());
  ASSERT_FALSE(m->Load(kIgnoreListFile));
  // The size is pinned, so adding or removing a default line means changing this sum too.
  EXPECT_EQ(DefaultIgnoreLines().size(), 5u + 42u);
  EXPECT_EQ(m->Lines(), DefaultIgnoreLines());
  // Source files named *.td (LLVM's TableGen) are left out too, as the README warns.
  for (const char* p : {".DS_Store", "sub/Thumbs.db", "THUMBS.DB", "x.part", "a/~lock", "b.tmp",
                        "$RECYCLE.BIN", "lost+found", "llvm/IR/Intrinsics.td"}) {
    EXPECT_TRUE(m->ShouldIgnore(p)) << p;
  }
  // Near misses: x.td.h and y.tdx contain ".td" but do not end in it, and the root "." itself must
  // never be ignored.
  for (const char* p : {"photo.jpg", "docs/report.pdf", "Desktop", ".", "x.td.h", "y.tdx"}) {
    EXPECT_FALSE(m->ShouldIgnore(p)) << p;
  }
  // A match also says whether the file may be deleted when it stands in the way of removing a
  // directory; the defaults grant that to some patterns and not to others.
  EXPECT_TRUE(m->Match(".DS_Store").IsDeletable());
  EXPECT_FALSE(m->Match("ehthumbs.db").IsDeletable());
}

// An empty file counts as existing just as one with content does, and so does a directory of that
// name. In each case the call succeeds and leaves the entry as it was.
TEST(FolderOperations, ExistingIgnoreEntryIsNeverOverwritten) {
  for (std::string content : {"mine\n", ""}) {
    SCOPED_TRACE(content);
    fs::testutil::TempDir dir;
    dir.Write(".tarnwick/ignoreList", content);
    const FolderConfiguration f = preparedFolder(dir.path());
    EXPECT_FALSE(f.CreateIgnoreList());
    EXPECT_EQ(dir.Read(".tarnwick/ignoreList"), content);
  }
  fs::testutil::TempDir dir;
  dir.Write(".tarnwick/ignoreList/x", "x");
  const FolderConfiguration f = preparedFolder(dir.path());
  EXPECT_FALSE(f.CreateIgnoreList());
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".tarnwick/ignoreList"));
  EXPECT_EQ(dir.Read(".tarnwick/ignoreList/x"), "x");
}

// Separates a missing root from one that exists but is unusable, and covers a folder that has no
// path at all.
TEST(FolderOperations, RootKinds) {
  fs::testutil::TempDir dir;
  dir.Write("file", "x");
  std::filesystem::create_directory(dir / "real");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(preparedFolder(dir / "file").CheckPath(), ErrPathNotDirectory);
  EXPECT_EQ(preparedFolder(dir / "file").CreateMarker(), ErrPathNotDirectory);
  // Not a missing root: nothing is created.
  EXPECT_THAT(preparedFolder(dir / "file").CreateRoot().Text(), HasSubstr("not a directory"));
  // A path below a regular file is reported as not a directory rather than as missing, although
  // nothing exists under that name.
  EXPECT_EQ(preparedFolder(dir / "file/below").CheckPath(), ErrPathNotDirectory);
  // The symlink is followed to a real directory, so the check gets past the root and stops at the
  // marker.
  EXPECT_EQ(preparedFolder(dir / "link").CheckPath(), ErrMarkerMissing);

  // Without a path, preparation leaves no filesystem. The operations that need a root then report
  // it as missing, while the free-space check passes because there is nothing to measure.
  FolderConfiguration noPath = folder("nopath");
  prepare(noPath);
  EXPECT_EQ(noPath.Filesystem(), nullptr);
  EXPECT_EQ(noPath.CheckPath(), ErrPathMissing);
  EXPECT_EQ(noPath.CreateRoot(), ErrPathMissing);
  EXPECT_EQ(noPath.CreateIgnoreList(), ErrPathMissing);
  EXPECT_FALSE(noPath.CheckFreeSpace());
}

// With a marker name other than the default, CreateMarker succeeds without touching the disk, so
// the check keeps failing until the user provides the entry. A plain file is enough.
TEST(FolderOperations, CustomMarkerIsNeverCreated) {
  fs::testutil::TempDir dir;
  FolderConfiguration f = folder("f", dir.path());
  f.MarkerName = "custom";
  prepare(f);
  EXPECT_FALSE(f.CreateMarker());
  EXPECT_EQ(f.CheckPath(), ErrMarkerMissing);
  EXPECT_FALSE(dir.Exists("custom"));
  EXPECT_FALSE(dir.Exists(".tarnwick"));
  dir.Write("custom", "");
  EXPECT_FALSE(f.CheckPath());
}

// Before preparation the filesystem is built on demand from type and path; afterwards the cached
// object itself is returned, which the pointer comparison proves.
TEST(FolderOperations, UncachedFilesystemIsMadeFromThePath) {
  fs::testutil::TempDir dir;
  FolderConfiguration f = folder("f", dir.path());
  auto made = f.Filesystem();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->URI(), dir.path() + "/");
  prepare(f);
  EXPECT_EQ(f.Filesystem(), f.cachedFilesystem);
}

// A folder filesystem whose volume reports the given usage, or fails.
class usageFS final : public fs::ForwardingFilesystem {
 public:
  // The wrapped filesystem on /data only supplies the type and URI for the message; the usage
  // comes from the override, so the directory need not exist.
  usageFS(std::optional<fs::Usage> u)
      : ForwardingFilesystem(fs::NewFilesystem(fs::FilesystemTypeBasic, "/data")), u_(u) {}
  base::Result<fs::Usage> Usage(std::string_view) override {
    if (!u_) return base::Fail(base::NewError("statfs failed"));
    return *u_;
  }

 private:
  std::optional<fs::Usage> u_;
};

// Usage is free bytes, then total. 5 of 1000 is 0.5 % and fails a 1 % limit, while 10 of 1000
// meets it exactly and passes. Units are decimal: 10 M is 10000000, so 9999999 is one byte short.
// A failed reading, a total of zero and a negative limit all pass.
TEST(FolderOperations, FreeSpace) {
  struct Row {
    Size limit;
    std::optional<fs::Usage> usage;
    std::string want;  // "" for no error
  } rows[] = {
      {{0, "%"}, fs::Usage{0, 100}, ""},
      {{1, "%"}, fs::Usage{5, 1000}, "insufficient space in basic /data/: 0.500000 % < 1 %"},
      {{1, "%"}, fs::Usage{10, 1000}, ""},
      {{10, "M"},
       fs::Usage{9999999, 1 << 30},
       "insufficient space in basic /data/: 9999999 < 10 M"},
      {{10, "M"}, fs::Usage{10000000, 1 << 30}, ""},
      {{2, "k"}, fs::Usage{1999, 1 << 30}, "insufficient space in basic /data/: 1999 < 2 k"},
      {{5, "%"}, std::nullopt, ""},
      {{5, "%"}, fs::Usage{0, 0}, ""},
      {{-1, "G"}, fs::Usage{0, 100}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.limit.String());
    FolderConfiguration f = folder("f", "/data");
    f.MinDiskFree = r.limit;
    // Setting the cache directly, without prepare, makes the check use the faked usage.
    f.cachedFilesystem = std::make_shared<usageFS>(r.usage);
    base::Error err = f.CheckFreeSpace();
    EXPECT_EQ(err.Text(), r.want);
  }
}

// An empty type yields a successful result holding null, which callers must tell apart from a
// failed result.
TEST(FolderOperations, Versioner) {
  fs::testutil::TempDir dir;
  FolderConfiguration f = preparedFolder(dir.path());
  auto none = f.Versioner();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  f.Versioning = {"simple", std::map<std::string, std::string>{{"keep", "3"}}};
  auto v = f.Versioner();
  ASSERT_TRUE(v);
  auto simple = std::dynamic_pointer_cast<versioner::Simple>(*v);
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->keep(), 3);
  dir.Write("old.txt", "old");
  // Archive takes a name relative to the folder root, moves the file away and makes the archive
  // directory itself, since no marker was created here.
  ASSERT_FALSE((*v)->Archive("old.txt"));
  EXPECT_FALSE(dir.Exists("old.txt"));
  EXPECT_TRUE(dir.Exists(".tarnwick/Archive"));

  f.Versioning.Type = "shredder";
  auto bad = f.Versioner();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(Requested versioning type "shredder" that does not exist)");

  // The type is valid here, so the error comes from the missing path.
  FolderConfiguration noPath = folder("nopath");
  noPath.Versioning.Type = "trashcan";
  EXPECT_EQ(noPath.Versioner().error(), ErrPathMissing);
}

// A secret ID is replaced by its hash, with or without a label, and quotes inside a label are
// escaped.
TEST(FolderOperations, DescriptionNeverShowsASecret) {
  const std::string secret = v3ReadWriteSecret();
  const std::string hash = (*foldersecret::FromString(secret))->Hash();
  struct Row {
    std::string id, label, want;
  } rows[] = {
      {"photos", "", "photos"},
      {"photos", "My \"Photos\"", R"("My \"Photos\"" (photos))"},
      {secret, "", hash},
      {secret, "Shared", "\"Shared\" (" + hash + ")"},
  };
  for (const auto& r : rows) {
    FolderConfiguration f = folder(r.id);
    f.Label = r.label;
    EXPECT_EQ(f.Description(), r.want);
    // Leaving out the first two characters also catches a text that altered only the start of the
    // secret.
    EXPECT_THAT(f.Description(), Not(HasSubstr(secret.substr(2))));
  }
}

// A secret folder yields its hash as text and as raw bytes; a plain one yields neither.
TEST(FolderOperations, SecretHashesAndDeviceIDs) {
  const std::string secret = v3ReadWriteSecret();
  FolderConfiguration f = folder(secret);
  f.Devices = std::vector<FolderDeviceConfiguration>{{idOf(2), {}}, {idOf(1), idOf(2)}};
  EXPECT_TRUE(f.SecrectFolder());
  // The IDs keep the order of the device list, 2 before 1, and the introducer is not counted as a
  // device.
  EXPECT_EQ(f.DeviceIDs(), (std::vector{idOf(2), idOf(1)}));
  auto key = *foldersecret::FromString(secret);
  EXPECT_EQ(*f.FolderInfoHash(), key->Hash());
  EXPECT_EQ(*f.FolderInfoHashByte(), key->HashRaw());
  // The read-only text names the same folder.
  EXPECT_EQ(*folder(readSecretOf(secret)).FolderInfoHash(), key->Hash());

  FolderConfiguration plain = folder("photos");
  EXPECT_FALSE(plain.SecrectFolder());
  EXPECT_FALSE(plain.FolderInfoHash());
  EXPECT_FALSE(plain.FolderInfoHashByte());
  EXPECT_TRUE(plain.DeviceIDs().empty());
}

}  // namespace
}  // namespace tw::config

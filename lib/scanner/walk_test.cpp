#include "scanner/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/file_testing.h"
#include "events/events.h"
#include "fs/database.h"
#include "fs/faultfs.h"
#include "fs/forwarding.h"
#include "fs/mtimefs.h"
#include "fs/testing.h"
#include "logger/logger.h"
#include "osutil/filenames.h"
#include "scanner/blocks.h"
#include "sha256/sha256.h"

namespace tw::scanner {
namespace {

constexpr protocol::ShortID kMe{0x1111};
constexpr protocol::ShortID kPeer{0x2222};

// The local index as the walker sees it: whatever the test stored.
class mapFiler : public CurrentFiler {
 public:
  // The walker calls this from its own thread, hence the lock; the record goes out as a copy, so a
  // later Put cannot change it in the walker's hands.
  std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const protocol::FileInfo& f) {
    std::lock_guard lk(mu_);
    files_[f.Name] = f;
  }
  protocol::FileInfo Get(const std::string& name) {
    std::lock_guard lk(mu_);
    // A missing name throws instead of giving an empty record, so a record that was not sent stops
    // the test here.
    return files_.at(name);
  }

 private:
  std::mutex mu_;
  std::map<std::string, protocol::FileInfo> files_;
};

// Collects what the logger writes while it lives.
class logCapture {
 public:
  logCapture() {
    // The callback holds a bare pointer to this object and may run on a walker thread. The lock
    // guards the text, and the destructor takes the callback out before the members go.
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  ~logCapture() { logger::DefaultLogger().SetOutput({}); }
  bool Contains(std::string_view s) {
    std::lock_guard lk(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A disk that, like many, looks a name up whatever its Unicode
// normalisation form: a name that is not there finds the entry of its
// directory with the same NFC form.
class formBlindFS : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  // Only Lstat and Rename are resolved here; other calls do not go through resolve.
  base::Result<fs::FileInfoPtr> Lstat(std::string_view name) override {
    return next().Lstat(resolve(name));
  }
  base::Error Rename(std::string_view from, std::string_view to) override {
    // With only the NFD name on disk, a rename from NFD to NFC resolves both sides to the NFD
    // entry. Then t equals f and the target is passed on as written; passing t would rename the
    // entry onto itself and leave the stored form as it was.
    std::string f = resolve(from), t = resolve(to);
    // Onto the entry itself, a rename changes only the stored form.
    return next().Rename(f, t == f ? std::string(to) : t);
  }

 private:
  // The exact name wins, and only the last component is compared by its NFC form; the directory
  // part is used as given. When nothing matches or the directory cannot be listed, the name comes
  // back unchanged and the real call gives its own result.
  std::string resolve(std::string_view name) {
    if (next().Lstat(name)) return std::string(name);
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
    std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
    auto entries = next().DirNames(dir);
    if (!entries) return std::string(name);
    for (const auto& e : *entries) {
      if (osutil::NormalizedFilename(e) != osutil::NormalizedFilename(base)) continue;
      // DirNames yields bare names, so the directory is put back in front, except at the root,
      // where "./name" would not be the folder-relative form.
      return dir == "." ? e : dir + "/" + e;
    }
    return std::string(name);
  }
};

std::vector<std::string> names(const std::vector<protocol::FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

// The set drops order and duplicates: use it where hashers may finish in any order, and compare
// the vector or its size where a record sent twice must show.
std::set<std::string> nameSet(const std::vector<protocol::FileInfo>& files) {
  auto n = names(files);
  return {n.begin(), n.end()};
}

// The same seed gives the same bytes on every run, which the golden records rely on because they
// contain block hashes. The cast keeps the low eight bits of each generated number.
std::string randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class WalkTest : public testing::Test {
 public:  // table rows act on the fixture
  // Takes fs_ and filer_ as they are at the call, so a test that replaces either must do it first.
  // Matcher stays null, so setIgnores has no effect until the test copies matcher_ into the
  // Config. The clock and bus are passed as plain pointers and must outlive the Walker.
  Config config() {
    Config cfg;
    cfg.Folder = "default";
    cfg.Filesystem = fs_;
    cfg.CurrentFiler = filer_;
    cfg.ShortID = kMe;
    cfg.Hashers = 2;
    cfg.ProgressTickIntervalS = -1;
    cfg.TempLifetime = base::Hours(24);
    cfg.Clock = &clock_;
    cfg.Events = &bus_;
    return cfg;
  }

  std::vector<protocol::FileInfo> walkAll(const Config& cfg) {
    // The empty context never ends by itself, so the loop below stops only when the queue closes.
    // The Walker is local: its threads are joined before the function returns, and the test may
    // then change the disk or the filer.
    auto w = Walk({}, cfg);
    std::vector<protocol::FileInfo> out;
    while (auto f = w->C().Recv()) out.push_back(std::move(*f));
    return out;
  }
  // Walks and stores every record as the local index would.
  std::vector<protocol::FileInfo> walkAndIndex(const Config& cfg) {
    auto out = walkAll(cfg);
    // Stored only after the whole walk is over, so the walk compares against the index as it was
    // before it began.
    for (const auto& f : out) filer_->Put(f);
    return out;
  }

  void setMtime(const std::string& rel, int64_t sec, long nsec) {
    // The access time is left alone, and the call below does not follow symbolic links. A failed
    // assertion leaves only this helper, not the calling test.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  void setIgnores(const std::string& content) {
    dir_.Write(".tarnwick/ignoreList", content);
    matcher_ = ignore::New(fs_);
    // An error tests true when it is set, so the false expected here means the patterns were
    // loaded.
    ASSERT_FALSE(matcher_->Load(".tarnwick/ignoreList"));
  }

  fs::testutil::TempDir dir_;
  // Must be declared after dir_, whose path the initialiser reads; members are built in order of
  // declaration and destroyed in reverse.
  std::shared_ptr<fs::Filesystem> fs_ = fs::NewFilesystem(fs::FilesystemTypeBasic, dir_.path());
  std::shared_ptr<mapFiler> filer_ = std::make_shared<mapFiler>();
  std::shared_ptr<ignore::Matcher> matcher_;
  base::FakeClock clock_;
  events::Logger bus_;
};

TEST_F(WalkTest, NewEntriesGetCompleteRecordsAndAnUnchangedFolderYieldsNothing) {
  for (int progress : {-1, 0}) {
    SCOPED_TRACE(testing::Message() << "progress interval " << progress);
    fs::testutil::TempDir dir;
    // Each pass gets its own directory and an empty filer; with the records of the first pass
    // still stored, the second could find nothing new.
    fs_ = fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path());
    filer_ = std::make_shared<mapFiler>();
    // 300 KiB is 307200 bytes: two blocks of 131072 and a last one of 45056, hence the three
    // blocks expected below.
    const std::string data = randomData(300 * 1024, 1);
    dir.Write("d/file", data);
    dir.Write("d/e/empty", "");
    ASSERT_EQ(::symlink("d/file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::chmod((dir / "d/file").c_str(), 0640), 0);

    Config cfg = config();
    cfg.ProgressTickIntervalS = progress;
    auto first = walkAndIndex(cfg);
    EXPECT_EQ(nameSet(first), (std::set<std::string>{"d", "d/e", "d/e/empty", "d/file", "link"}));

    // One Update of an empty vector: a file without an older record starts with this device's
    // counter alone.
    protocol::Vector v1 = protocol::Vector().Update(kMe);
    const auto file = filer_->Get("d/file");
    struct stat st;
    ASSERT_EQ(::stat((dir / "d/file").c_str(), &st), 0);
    EXPECT_EQ(file.Type, protocol::FileInfoTypeFile);
    EXPECT_EQ(file.Size, 300 * 1024);
    EXPECT_EQ(file.Permissions, 0640u);
    EXPECT_FALSE(file.NoPermissions);
    EXPECT_EQ(file.ModifiedS, st.st_mtim.tv_sec);
    EXPECT_EQ(file.ModifiedNs, st.st_mtim.tv_nsec);
    EXPECT_EQ(file.ModifiedBy, kMe);
    EXPECT_EQ(file.Version, v1);
    EXPECT_EQ(file.RawBlockSize, 131072);
    ASSERT_EQ(file.Blocks.size(), 3u);
    // Hashed again straight from the disk, so the blocks of the walk are compared with a separate
    // reading and not only counted.
    auto want = HashFile({}, *fs_, "d/file", 131072, nullptr, true);
    EXPECT_EQ(file.Blocks, *want);

    const auto d = filer_->Get("d");
    EXPECT_EQ(d.Type, protocol::FileInfoTypeDirectory);
    EXPECT_EQ(d.Size, 0);
    EXPECT_EQ(d.RawBlockSize, 0);
    EXPECT_EQ(d.Version, v1);

    const auto link = filer_->Get("link");
    EXPECT_EQ(link.Type, protocol::FileInfoTypeSymlink);
    EXPECT_EQ(link.SymlinkTarget, "d/file");
    EXPECT_TRUE(link.NoPermissions);
    EXPECT_EQ(link.Permissions, 0u);
    EXPECT_EQ(link.ModifiedS, 0);
    EXPECT_EQ(link.ModifiedNs, 0);

    // An empty file still has one block, not an empty block list.
    EXPECT_EQ(filer_->Get("d/e/empty").Blocks.size(), 1u);

    // The filer now holds every record of the first walk, so a single record here means some
    // attribute does not compare equal to itself after a round through the index.
    EXPECT_TRUE(walkAll(cfg).empty());
  }
}

TEST_F(WalkTest, WithProgressDirectoriesComeBeforeFiles) {
  dir_.Write("a/f", "x");
  dir_.Write("b/g", "y");
  Config cfg = config();
  cfg.ProgressTickIntervalS = 0;
  auto out = walkAll(cfg);
  // Two directories and two files. The assertion must stop the test on a wrong count, since the
  // lines below index the vector.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].IsDirectory());
  EXPECT_TRUE(out[1].IsDirectory());
  EXPECT_FALSE(out[2].IsDirectory());
  EXPECT_FALSE(out[3].IsDirectory());
}

// Enough files that hashing starts while the walk still meets directories:
// what is hashed meanwhile must wait for the walk's end. Enough groups of
// files, too, that the walk takes most of them ready-made: each file still
// comes out once, with its own size and hash.
TEST_F(WalkTest, WithProgressFilesHashedDuringTheWalkStillComeAfterEveryDirectory) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < 12; d++) {
    for (int f = 0; f < 30; f++) {
      std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
      // Sizes and contents differ between files: "d3/f7" holds its 5-byte name and seven x's, 12
      // bytes. A record that got another file's size or hash therefore shows.
      files[name] = name + std::string(static_cast<size_t>(f), 'x');
      dir_.Write(name, files[name]);
    }
  }
  Config cfg = config();
  cfg.ProgressTickIntervalS = 0;
  cfg.Hashers = 3;
  auto out = walkAll(cfg);
  ASSERT_EQ(out.size(), 12u + 12 * 30);
  // Twelve directories fill places 0 to 11 and the 360 files the rest, so the expected answer at
  // each place is simply whether i is below 12.
  for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i].IsDirectory(), i < 12) << i;
  for (size_t i = 12; i < out.size(); i++) {
    auto it = files.find(out[i].Name);
    ASSERT_NE(it, files.end()) << out[i].Name << " unknown or sent twice";
    EXPECT_EQ(out[i].Size, static_cast<int64_t>(it->second.size())) << it->first;
    ASSERT_EQ(out[i].Blocks.size(), 1u) << it->first;
    EXPECT_EQ(out[i].Blocks[0].Hash, protocol::BlockHash(sha256::Sum256(it->second))) << it->first;
    // A name that was seen is taken out, so a second record for it fails the lookup above.
    // Together with the total of 372 this proves that each file came out exactly once.
    files.erase(it);
  }
}

// A hasher takes a whole group of files, so large files must not share
// one: a folder of a few large files would be hashed by one hasher while
// the others wait. Each file's open below waits until the other one is
// open too, which only two hashers at work side by side bring about.
TEST_F(WalkTest, LargeFilesAreHashedSideBySide) {
  // 200 KiB is 204800 bytes, one full block of 131072 and one of 73728, which gives the two blocks
  // checked at the end.
  dir_.Write("a", randomData(200 * 1024, 1));
  dir_.Write("b", randomData(200 * 1024, 2));
  for (int progress : {-1, 0}) {
    SCOPED_TRACE(testing::Message() << "progress interval " << progress);
    auto faults = std::make_shared<fs::testutil::FaultFS>(fs_);
    std::mutex mu;
    std::condition_variable cv;
    // Starts at zero in each pass, since the count is local to the loop. The callback refers to
    // these locals, which is sound because walkAll joins the hashers before they go out of scope.
    int opened = 0;
    auto bothOpen = [&](fs::testutil::FaultOp, std::string_view) {
      std::unique_lock lk(mu);
      opened++;
      cv.notify_all();
      // Generous: it runs out only when no other hasher comes.
      if (cv.wait_for(lk, std::chrono::seconds(10), [&] { return opened >= 2; })) {
        return base::Error();
      }
      // With one hasher at work, the first open would time out and fail, the second would find the
      // count at 2 and succeed, and only one of the two names would come out.
      return base::NewError("the other file was not opened meanwhile");
    };
    faults->Inject(fs::testutil::FaultOp::Open, "a", bothOpen, 1);
    faults->Inject(fs::testutil::FaultOp::Open, "b", bothOpen, 1);
    Config cfg = config();
    cfg.Filesystem = faults;
    cfg.ProgressTickIntervalS = progress;
    auto out = walkAll(cfg);
    EXPECT_EQ(nameSet(out), (std::set<std::string>{"a", "b"}));
    for (const auto& f : out) EXPECT_EQ(f.Blocks.size(), 2u) << f.Name;
  }
}

TEST_F(WalkTest, SubPathsLimitTheWalk) {
  dir_.Write("a/x/f", "1");
  dir_.Write("b/g", "2");
  dir_.Write("c", "3");
  Config cfg = config();
  // The sub-path itself is reported with what lies below it, but its parent "a" is not. A sub-path
  // may also be a single file, such as "c".
  cfg.Subs = {"a/x", "c"};
  EXPECT_EQ(nameSet(walkAll(cfg)), (std::set<std::string>{"a/x", "a/x/f", "c"}));
  // A sub-path that does not exist, or one that leads out of the folder, yields no records and
  // still lets the queue close.
  cfg.Subs = {"does/not/exist"};
  EXPECT_TRUE(walkAll(cfg).empty());
  cfg.Subs = {"../outside"};
  EXPECT_TRUE(walkAll(cfg).empty());
}

TEST_F(WalkTest, UnignoredFileBelowIgnoredDirectoryBringsItsParents) {
  dir_.Write("a/b/c", "keep");
  dir_.Write("a/b/d", "ignored");
  dir_.Write("a/x/y", "ignored");
  dir_.Write("a/z", "ignored");
  dir_.Write("other", "kept");
  setIgnores("!a/b/c\na\n");
  // The negated pattern means that an ignored directory may hold something wanted, so the walk has
  // to enter "a" instead of passing over it whole.
  ASSERT_FALSE(matcher_->SkipIgnoredDirs());
  for (int progress : {-1, 0}) {
    SCOPED_TRACE(progress);
    Config cfg = config();
    cfg.Matcher = matcher_;
    cfg.ProgressTickIntervalS = progress;
    cfg.Hashers = 1;
    auto out = walkAll(cfg);
    // Only the order below "a" is fixed: a parent must come before its child. "other" may land
    // anywhere among them, so it is left out of this list and checked through the set.
    std::vector<std::string> underA;
    for (const auto& n : names(out)) {
      if (n == "a" || n.starts_with("a/")) underA.push_back(n);
    }
    // "a" and "a/b" are ignored themselves and appear only because "a/b/c" needs them; "a/x" holds
    // nothing unignored and stays out.
    EXPECT_EQ(underA, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
    EXPECT_EQ(nameSet(out), (std::set<std::string>{"a", "a/b", "a/b/c", "other"}));
  }
}

TEST_F(WalkTest, IgnoredDirectoriesAreSkippedWholeWithoutNegations) {
  dir_.Write("a/b/c", "x");
  dir_.Write("kept", "y");
  setIgnores("a\n");
  Config cfg = config();
  cfg.Matcher = matcher_;
  EXPECT_EQ(names(walkAll(cfg)), (std::vector<std::string>{"kept"}));
}

TEST_F(WalkTest, OldTemporaryFilesAreDeletedAndNoneIsReported) {
  dir_.Write(".tw.old", "x");
  dir_.Write("sub/.tw.young", "y");
  dir_.Write("sub/f", "z");
  // Ages are counted from the fake clock, the one given to the walker. With a lifetime of 24
  // hours, the file of 25 hours goes and the one of 23 hours stays, though neither is reported.
  const int64_t now = clock_.Now().UnixSec();
  setMtime(".tw.old", now - 25 * 3600, 0);
  setMtime("sub/.tw.young", now - 23 * 3600, 0);
  auto out = walkAll(config());
  EXPECT_EQ(nameSet(out), (std::set<std::string>{"sub", "sub/f"}));
  EXPECT_FALSE(dir_.Exists(".tw.old"));
  EXPECT_TRUE(dir_.Exists("sub/.tw.young"));
}

TEST_F(WalkTest, NothingBelowTheInternalDirectoryIsReported) {
  dir_.Write(".tarnwick/ignoreList", "");
  dir_.Write(".tarnwick/Archive/old~20260101-000000", "v");
  dir_.Write("f", "x");
  EXPECT_EQ(names(walkAll(config())), (std::vector<std::string>{"f"}));
}

TEST_F(WalkTest, NamesThatAreNotUTF8AreSkippedWithAWarning) {
  dir_.Write("bad\xff", "x");
  dir_.Write("dir\xfe/inner", "y");
  dir_.Write("good", "z");
  logCapture log;
  // The directory with the bad name is passed over with its contents: "inner" has a valid name of
  // its own and is still not reported.
  EXPECT_EQ(names(walkAll(config())), (std::vector<std::string>{"good"}));
  EXPECT_TRUE(log.Contains("File name \"bad\\xff\" is not in UTF8 encoding; skipping."));
  EXPECT_TRUE(log.Contains("File name \"dir\\xfe\" is not in UTF8 encoding; skipping."));
}

TEST_F(WalkTest, ProgressEventsCarryTheTotalOfFilesToHash) {
  dir_.Write("f1", randomData(300000, 2));
  dir_.Write("f2", randomData(200000, 3));
  auto sub = bus_.Subscribe(events::kFolderScanProgress);
  Config cfg = config();
  cfg.ProgressTickIntervalS = 0;  // every 2 seconds
  cfg.Hashers = 1;
  auto w = Walk({}, cfg);
  // Taking one file keeps the hasher busy with (or waiting on) the other.
  auto first = w->C().Recv();
  ASSERT_TRUE(first);
  // The ticker must be registered before the clock moves; an Advance that came earlier would pass
  // without firing it, and the Poll below would wait in vain.
  ASSERT_TRUE(clock_.BlockUntilPending(1));  // the progress ticker
  for (int tick = 0; tick < 2; tick++) {
    clock_.Advance(base::Seconds(2));
    auto ev = sub->Poll(base::Seconds(30));
    ASSERT_TRUE(ev) << ev.error().Text();
    const nlohmann::json& data = *ev->Data;
    EXPECT_EQ(data["folder"], "default");
    // The expected total is 500001, one more than the two file sizes together.
    EXPECT_EQ(data["total"].get<int64_t>(), 1 + 300000 + 200000);
    int64_t current = data["current"].get<int64_t>();
    // The first file came out hashed, so at least its bytes are counted; both files together,
    // 500000 bytes, are the most there can be.
    EXPECT_GE(current, first->Size);
    EXPECT_LE(current, 300000 + 200000);
    EXPECT_TRUE(data["rate"].is_number_float());
  }
  ASSERT_TRUE(w->C().Recv());
  EXPECT_FALSE(w->C().Recv());
  w.reset();
  // Checked only after the Walker is destroyed, because its destructor waits for the threads and
  // the ticker is certain to be gone only then.
  EXPECT_EQ(clock_.Pending(), 0u);  // the ticker is stopped
  bus_.Unsubscribe(sub);
}

TEST_F(WalkTest, NoProgressReportingPostsNothing) {
  dir_.Write("f1", randomData(1000, 2));
  auto sub = bus_.Subscribe(events::kFolderScanProgress);
  Config cfg = config();
  cfg.ProgressTickIntervalS = -1;
  auto w = Walk({}, cfg);
  EXPECT_EQ(clock_.Pending(), 0u);
  ASSERT_TRUE(w->C().Recv());
  EXPECT_FALSE(w->C().Recv());
  // TryRecv does not wait, so it is called after the queue has closed, when the scan has had its
  // whole life to post something.
  EXPECT_FALSE(sub->C().TryRecv());
  bus_.Unsubscribe(sub);
}

TEST_F(WalkTest, CancellationClosesTheQueue) {
  for (int i = 0; i < 20; i++) dir_.Write("d" + std::to_string(i) + "/f", "x");
  for (int progress : {-1, 0}) {
    SCOPED_TRACE(progress);
    auto [ctx, cancel] = base::WithCancel({});
    Config cfg = config();
    cfg.ProgressTickIntervalS = progress;
    auto w = Walk(ctx, cfg);
    ASSERT_TRUE(w->C().Recv());
    cancel();
    int rest = 0;
    while (w->C().Recv()) rest++;
    // Twenty directories with one file each make 40 records, and one was already taken. A walk
    // that ignored the cancellation would deliver the other 39.
    EXPECT_LT(rest, 39);
  }
  // A walker dropped while its senders wait stops them.
  auto w = Walk({}, config());
  ASSERT_TRUE(w->C().Recv());
  // Nobody cancels or receives here, so the destructor alone has to release the blocked senders;
  // if it did not, the test would hang.
  w.reset();
}

TEST_F(WalkTest, ConfigWithoutFilesystemEndsTheProcess) {
  // In this style the child process runs the test binary anew instead of going on from a plain
  // fork, which matters in a program with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The logger writes to standard output; the death test reads stderr.
        logger::DefaultLogger().SetOutput(
            [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        Config cfg = config();
        cfg.Filesystem = nullptr;
        (void)Walk({}, cfg);
      },
      testing::ExitedWithCode(1), "no filesystem specified");
}

// ---- Item records ----

struct ChangeCase {
  const char* name;
  bool ignorePerms;
  // Runs on the fixture between two walks, after the first one has been indexed; "sent" tells
  // whether the second walk must report the file again.
  std::function<void(WalkTest*)> change;
  bool sent;
};

// A disk that keeps no modification times: the overlay then holds them.
class noTimesFS : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  // Reports success but sets nothing, so the disk keeps the time of writing and a walk that read
  // the disk's own times would not find the expected 1600000000.
  base::Error Chtimes(std::string_view, const base::Time&, const base::Time&) override {
    return {};
  }
};

TEST_F(WalkTest, RecordsCarryTheModificationTimesOfTheOverlay) {
  dir_.Write("f", "content");
  dir_.Write("d/g", "more");
  auto mtimes =
      fs::NewMtimeFS(std::make_shared<noTimesFS>(fs_), std::make_shared<fs::MemoryDatabase>());
  const base::Time kept = base::Time::Unix(1600000000, 5);
  ASSERT_FALSE(mtimes->Chtimes("f", kept, kept));
  ASSERT_FALSE(mtimes->Chtimes("d/g", kept, kept));
  for (int progress : {-1, 0}) {
    SCOPED_TRACE(progress);
    Config cfg = config();
    cfg.Filesystem = mtimes;
    cfg.ProgressTickIntervalS = progress;
    auto files = walkAll(cfg);
    int seen = 0;
    for (const auto& f : files) {
      if (f.IsDirectory()) continue;
      seen++;
      EXPECT_EQ(f.ModifiedS, 1600000000) << f.Name;
      EXPECT_EQ(f.ModifiedNs, 5) << f.Name;
    }
    // Without this count the test would also pass when no file came out at all, as the checks sit
    // inside the loop.
    EXPECT_EQ(seen, 2);
  }
}

// The encoded records of a fixed tree, against the bytes kept in testdata:
// names, types, sizes, modes, times, versions, block sizes, blocks with both
// hashes and link targets. Run with TW_WRITE_GOLDEN=1 to write them anew
// after a deliberate change.
TEST_F(WalkTest, RecordsOfAFixedTreeMatchTheGoldenBytes) {
  dir_.Write("a/b/c/small", randomData(4096, 11));
  dir_.Write("a/empty", "");
  dir_.Write("a/big", randomData(300000, 12));
  dir_.Write("top", "x");
  ASSERT_EQ(::symlink("a/big", (dir_ / "link").c_str()), 0);
  // An older record of "top" whose version the new one extends.
  protocol::FileInfo old;
  old.Name = "top";
  // The file on disk has one byte, so a recorded size of 5 makes it count as changed, and the
  // peer's counter of 3 must carry over into the new version.
  old.Size = 5;
  old.Version.Counters.push_back({kPeer, 3});
  filer_->Put(old);
  const std::pair<const char*, mode_t> modes[] = {
      {"a/b/c/small", 0644}, {"a/empty", 0600}, {"a/big", 0640}, {"top", 0644},
      {"a/b/c", 0755},       {"a/b", 0700},     {"a", 0750}};
  int64_t sec = 1700000000;
  // Runs after the last write, because creating an entry moves the mtime of its directory. The
  // seven entries get the seconds 1700000000 to 1700000006, and nanoseconds that differ too:
  // 1700000000 leaves 6 when divided by 7, so the first gets 6000 and the next 0. The link needs
  // no time, as its record carries zero.
  for (auto [name, mode] : modes) {
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
    setMtime(name, sec, static_cast<long>(sec % 7) * 1000);
    sec++;
  }

  auto hex = [](std::span<const uint8_t> b) {
    std::string out;
    for (uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  auto files = walkAll(config());
  // Two hashers may finish in any order; without sorting, the dump would differ from run to run.
  std::sort(files.begin(), files.end(),
            [](const auto& x, const auto& y) { return x.Name < y.Name; });
  std::string dump;
  for (const auto& f : files) dump += f.Name + " " + hex(*f.Marshal()) + "\n";

  base::testing::ExpectGolden("walk-golden.txt", dump);
}

TEST_F(WalkTest, ChangedFilesAreSentAgain) {
  const std::vector<ChangeCase> cases = {
      {"nothing", false, [](WalkTest*) {}, false},
      {"size", false, [](WalkTest* t) { t->dir_.Write("f", "longer content"); }, true},
      {"nanoseconds of mtime", false, [](WalkTest* t) { t->setMtime("f", 1700000000, 2); }, true},
      {"permissions", false,
       [](WalkTest* t) { ASSERT_EQ(::chmod((t->dir_ / "f").c_str(), 0600), 0); }, true},
      {"permissions, ignored", true,
       [](WalkTest* t) { ASSERT_EQ(::chmod((t->dir_ / "f").c_str(), 0600), 0); }, false},
      {"mtime, permissions ignored", true, [](WalkTest* t) { t->setMtime("f", 1700000000, 2); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty filer and then sets content, mode and time anew, so that
    // nothing an earlier case changed reaches the first walk.
    filer_ = std::make_shared<mapFiler>();
    dir_.Write("f", "content");
    ASSERT_EQ(::chmod((dir_ / "f").c_str(), 0644), 0);
    setMtime("f", 1700000000, 1);
    Config cfg = config();
    cfg.IgnorePerms = c.ignorePerms;
    ASSERT_EQ(walkAndIndex(cfg).size(), 1u);
    c.change(this);
    auto out = walkAll(cfg);
    ASSERT_EQ(out.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The first walk made one Update and the second must build on the stored version with
      // another, not start again from an empty vector.
      EXPECT_EQ(out[0].Version, protocol::Vector().Update(kMe).Update(kMe));
      EXPECT_EQ(out[0].NoPermissions, c.ignorePerms);
    }
  }
}

TEST_F(WalkTest, DirectoryWithOnlyANewMtimeIsUnchanged) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "d"));
  ASSERT_EQ(walkAndIndex(config()).size(), 1u);
  // The index still holds the old time. Adding or removing an entry moves a directory's mtime as
  // well, so a time alone must not make a new record; the changed mode below does.
  setMtime("d", 1600000000, 123);
  EXPECT_TRUE(walkAll(config()).empty());
  ASSERT_EQ(::chmod((dir_ / "d").c_str(), 0700), 0);
  EXPECT_EQ(walkAll(config()).size(), 1u);
}

TEST_F(WalkTest, DeletedOrInvalidCurrentRecordIsReplaced) {
  dir_.Write("f", "content");
  ASSERT_EQ(walkAndIndex(config()).size(), 1u);
  protocol::FileInfo cur = filer_->Get("f");
  // Gives the version a counter of the peer besides this device's own, so the two cases below can
  // show whether it is kept or dropped. The file on disk stays untouched: only the state of the
  // record makes the walk send it.
  cur.Version = cur.Version.Update(kPeer);

  protocol::FileInfo deleted = cur;
  deleted.Deleted = true;
  filer_->Put(deleted);
  auto out = walkAll(config());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Version, cur.Version.Update(kMe));

  protocol::FileInfo invalid = cur;
  invalid.Invalidate(kPeer);
  filer_->Put(invalid);
  out = walkAll(config());
  ASSERT_EQ(out.size(), 1u);
  // Only this device's counter survives an invalid record.
  EXPECT_EQ(out[0].Version, cur.Version.Update(kMe).DropOthers(kMe));
  EXPECT_EQ(out[0].Version.Counter(kPeer), 0u);
  EXPECT_EQ(out[0].Version.Counter(kMe), 2u);
}

TEST_F(WalkTest, SymlinkWithANewTargetIsSent) {
  ASSERT_EQ(::symlink("one", (dir_ / "l").c_str()), 0);
  ASSERT_EQ(walkAndIndex(config()).size(), 1u);
  EXPECT_TRUE(walkAll(config()).empty());
  // A link's target cannot be changed in place, so it is removed and made again. Since link
  // records carry no time, the target is what tells the two apart.
  ASSERT_EQ(::unlink((dir_ / "l").c_str()), 0);
  ASSERT_EQ(::symlink("two", (dir_ / "l").c_str()), 0);
  auto out = walkAll(config());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].SymlinkTarget, "two");
  EXPECT_TRUE(out[0].NoPermissions);
  EXPECT_EQ(out[0].ModifiedS, 0);
}

struct BlockSizeCase {
  const char* name;
  bool useLarge;
  // No value means that no record is stored, while 0 stores a record whose block size was never
  // set.
  std::optional<int32_t> current;  // RawBlockSize of the current record
  int64_t size;                    // file size (sparse)
  int32_t want;
};

TEST_F(WalkTest, LargeBlocksChangeOnlyAtFourTimes) {
  // BlockSize gives 256 KiB from 2000 blocks of 128 KiB, 512 KiB from 2000
  // of 256 KiB.
  constexpr int64_t k256 = 2000LL * 131072;
  // These are files of 262144000 and 524288000 bytes. Against a current block size of 131072, the
  // first suggests 262144, twice as much, and keeps the current size; the second suggests 524288,
  // four times as much, and changes it. Going down works the same: for 1000 bytes, 262144 is kept
  // and 524288 falls to 131072.
  constexpr int64_t k512 = 2000LL * 262144;
  const std::vector<BlockSizeCase> cases = {
      {"off, large current", false, 524288, 1000, 131072},
      {"on, no current", true, std::nullopt, 1000, 131072},
      {"on, unset current counts as 128 KiB", true, 0, 1000, 131072},
      {"on, twice smaller keeps", true, 262144, 1000, 262144},
      {"on, four times smaller changes", true, 524288, 1000, 131072},
      {"on, twice larger keeps", true, 131072, k256, 131072},
      {"on, four times larger changes", true, 131072, k512, 524288},
      // A pulled file's current record is a peer's.
      {"on, a negative current counts as none", true, -131072, 1000, 131072},
      {"on, a current size no peer may use counts as none", true, 100000, 1000, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filer_ = std::make_shared<mapFiler>();
    dir_.Write("f", "");
    // Extending an empty file this way leaves a hole, so even the 500 MiB case takes next to no
    // disk space, though it still reads as that many zero bytes.
    ASSERT_EQ(::truncate((dir_ / "f").c_str(), c.size), 0);
    if (c.current) {
      protocol::FileInfo cur;
      cur.Name = "f";
      cur.Size = 1;  // so that the file counts as changed
      cur.RawBlockSize = *c.current;
      filer_->Put(cur);
    }
    Config cfg = config();
    cfg.UseLargeBlocks = c.useLarge;
    auto out = walkAll(cfg);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].RawBlockSize, c.want);
    // A file shorter than one block gives a block of its own length: 1000 bytes here, even when
    // the block size is 262144.
    EXPECT_EQ(out[0].Blocks[0].Size, std::min<int64_t>(c.want, c.size));
  }
}

TEST_F(WalkTest, NamesNotInNFCAreSkippedOrRenamed) {
  const std::string nfd = "cafe\xcc\x81";  // "e" and a combining acute accent
  const std::string nfc = "caf\xc3\xa9";
  dir_.Write(nfd, "x");
  {
    // The inner scope ends the capture before the second walk, which has a different outcome for
    // the same file.
    logCapture log;
    EXPECT_TRUE(walkAll(config()).empty());
    EXPECT_TRUE(log.Contains("is not in the correct UTF8 normalization form; skipping."));
  }
  EXPECT_TRUE(dir_.Exists(nfd));

  Config cfg = config();
  cfg.AutoNormalize = true;
  auto out = walkAll(cfg);
  ASSERT_EQ(out.size(), 1u);
  // The record must bear the new name, not the one the walk first met, since the rename happens
  // during the same walk.
  EXPECT_EQ(out[0].Name, nfc);
  EXPECT_FALSE(dir_.Exists(nfd));
  EXPECT_EQ(dir_.Read(nfc), "x");
}

TEST_F(WalkTest, NFDNameIsNotRenamedOverAnotherFile) {
  const std::string nfd = "cafe\xcc\x81";
  const std::string nfc = "caf\xc3\xa9";
  dir_.Write(nfd, "decomposed");
  dir_.Write(nfc, "composed");
  Config cfg = config();
  cfg.AutoNormalize = true;
  // The NFC name is taken by a different file, so the NFD one is left where it is and not
  // reported, and the contents below prove that neither replaced the other.
  EXPECT_EQ(names(walkAll(cfg)), (std::vector<std::string>{nfc}));
  EXPECT_EQ(dir_.Read(nfd), "decomposed");
  EXPECT_EQ(dir_.Read(nfc), "composed");
}

// Where both forms name one file, the stored form changes through an
// intermediate name beside it, which must never replace a file of the user.
TEST_F(WalkTest, NormalizingOnAFormBlindDiskNeverReplacesAFile) {
  const std::string nfd = "cafe\xcc\x81";
  const std::string nfc = "caf\xc3\xa9";
  fs_ = std::make_shared<formBlindFS>(fs_);
  Config cfg = config();
  cfg.AutoNormalize = true;
  // The free case has to come first: the other one leaves its ".tmp" file behind, and only the NFC
  // name is removed at the start of a pass.
  for (bool inTheWay : {false, true}) {
    SCOPED_TRACE(inTheWay ? "intermediate name taken" : "intermediate name free");
    std::filesystem::remove_all(dir_ / nfc);
    dir_.Write(nfd, "decomposed");
    if (inTheWay) dir_.Write(nfc + ".tmp", "precious");
    logCapture log;
    auto out = walkAll(cfg);
    if (inTheWay) {
      // The file in the way is an ordinary file of the user and is reported as such; the NFD one
      // keeps its name and waits, unreported.
      EXPECT_EQ(names(out), std::vector<std::string>{nfc + ".tmp"});
      EXPECT_EQ(dir_.Read(nfc + ".tmp"), "precious");
      EXPECT_EQ(dir_.Read(nfd), "decomposed");
      EXPECT_TRUE(log.Contains("is in the way; skipping."));
    } else {
      EXPECT_EQ(names(out), std::vector<std::string>{nfc});
      EXPECT_FALSE(dir_.Exists(nfd));
      EXPECT_EQ(dir_.Read(nfc), "decomposed");
    }
  }
}

}  // namespace
}  // namespace tw::scanner

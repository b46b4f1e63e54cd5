/*
 * Runs BasicFilesystem on a real temporary directory and compares its answers with what the helper
 * directory, std::filesystem and plain system calls see there. The fixture roots the filesystem in
 * that directory, so the tests hand it relative names while dir_ reaches the same entries from
 * outside. An error is false on success, hence ASSERT_FALSE around steps that must work; errOf
 * turns a result with a value into the same form. The batch read tests also count the process's
 * descriptors around the calls. The last tests touch no disk and feed mode conversion, FileInfo
 * and lstatRetry made-up input.
 */
#include "fs/basicfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fs/testing.h"

namespace tw::fs {
namespace {

// Borrows the characters and copies nothing, so the string must outlive the span. The length comes
// from the view, so a literal's closing NUL is not written to the file.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The error of a result, success when it holds a value.
template <typename R>
base::Error errOf(const R& r) {
  return r ? base::Error() : r.error();
}

class BasicFS : public ::testing::Test {
 protected:
  // Must stay declared before fs_: members are initialised in declaration order, and fs_ takes its
  // root from dir_.path().
  testutil::TempDir dir_;
  BasicFilesystem fs_{dir_.path()};
};

TEST_F(BasicFS, FileNameIsTheCallersAndInfoNameIsTheBase) {
  ASSERT_FALSE(fs_.Mkdir("dir", 0755));
  auto f = fs_.Create("dir/x");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ((*f)->Name(), "dir/x");
  auto info = (*f)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->Name(), "x");
  EXPECT_TRUE((*info)->IsRegular());
  EXPECT_FALSE((*f)->Close());

  // The same file through an untidy path: the handle keeps the name exactly as passed instead of
  // the cleaned form used to reach the file.
  auto g = fs_.Open("./dir//x");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->Name(), "./dir//x");
}

TEST_F(BasicFS, FilesReadWriteSeekAndTruncate) {
  auto f = fs_.Create("f");
  ASSERT_TRUE(f.has_value());
  File& file = **f;
  ASSERT_FALSE(file.Write(bytes("hello world")));
  // Replaces the byte at offset 6, so the 11 bytes become "hello World". Reading 5 bytes at 6 then
  // gives "World", at 9 only the 2 that are left, without an error, and at 11, the end, ErrEOF.
  ASSERT_FALSE(file.WriteAt(bytes("W"), 6));
  uint8_t buf[5];
  auto n = file.ReadAt(buf, 6);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, buf + *n), "World");
  auto tail = file.ReadAt(buf, 9);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, 2u);
  auto past = file.ReadAt(buf, 11);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), base::ErrEOF);

  // The first Write left the file's own offset at 11, so it has to go back to the start before
  // reading in sequence.
  EXPECT_EQ(file.Seek(0, SEEK_SET).value(), 0);
  ASSERT_FALSE(base::ReadFull(file, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  ASSERT_FALSE(file.Truncate(3));
  // Truncating to 3 bytes moves the end to 3, and a read from there finds nothing but the end of
  // the file.
  EXPECT_EQ(file.Seek(0, SEEK_END).value(), 3);
  EXPECT_EQ(file.Read(buf).error(), base::ErrEOF);
  EXPECT_FALSE(file.Sync());
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(dir_.Read("f"), "hel");
}

TEST_F(BasicFS, SymlinkTargetIsStoredUnchanged) {
  // The target leads out of the root and is accepted, since it is only stored as text; just the
  // link's own name has to stay inside. Lstat then sees the link itself, while Stat follows it and
  // finds nothing.
  ASSERT_FALSE(fs_.CreateSymlink("../../outside", "l"));
  EXPECT_EQ(fs_.ReadSymlink("l").value(), "../../outside");
  auto info = fs_.Lstat("l");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE((*info)->IsSymlink());
  EXPECT_FALSE((*info)->IsRegular());
  EXPECT_TRUE(IsNotExist(errOf(fs_.Stat("l"))));
}

TEST_F(BasicFS, HideAndUnhideOnlyCheckThePath) {
  EXPECT_FALSE(fs_.Hide("x"));
  EXPECT_FALSE(fs_.Unhide("x"));
  EXPECT_EQ(fs_.Hide("../x"), ErrNotRelative);
  EXPECT_EQ(fs_.Unhide("../x"), ErrNotRelative);
  // "x" did not exist before either, so both calls succeeded without needing or making the entry.
  EXPECT_FALSE(dir_.Exists("x"));
}

TEST_F(BasicFS, EveryOperationRefusesAPathOutsideTheRoot) {
  testutil::TempDir outside;
  // The victim really exists, so an operation that followed the path would reach it instead of
  // failing because nothing is there.
  outside.Write("victim", "keep");
  // A path that would reach the sibling directory if it were followed.
  std::string escape = "../" + std::filesystem::path(outside.path()).filename().string();
  std::string victim = escape + "/victim";
  // The calls run in the order listed while the table is built, all of them before the first
  // result is checked.
  const std::vector<std::pair<std::string, base::Error>> results = {
      {"Chmod", fs_.Chmod(victim, 0)},
      {"Chtimes", fs_.Chtimes(victim, base::Time(), base::Time())},
      {"Create", errOf(fs_.Create(victim))},
      {"CreateSymlink", fs_.CreateSymlink("x", escape + "/l")},
      {"DirNames", errOf(fs_.DirNames(escape))},
      {"Glob", fs_.Glob(escape + "/*").err},
      {"Lstat", errOf(fs_.Lstat(victim))},
      {"Mkdir", fs_.Mkdir(escape + "/d", 0755)},
      {"MkdirAll", fs_.MkdirAll(escape + "/d/e", 0755)},
      {"Open", errOf(fs_.Open(victim))},
      {"OpenFile", errOf(fs_.OpenFile(victim, O_RDWR | O_TRUNC, 0))},
      {"ReadSymlink", errOf(fs_.ReadSymlink(victim))},
      {"Remove", fs_.Remove(victim)},
      {"RemoveAll", fs_.RemoveAll(escape)},
      {"Rename from", fs_.Rename(victim, "x")},
      {"Rename to", fs_.Rename("x", victim)},
      {"Stat", errOf(fs_.Stat(victim))},
      {"Usage", errOf(fs_.Usage(escape))},
  };
  for (const auto& [op, err] : results) EXPECT_EQ(err, ErrNotRelative) << op;
  // Checks the effect apart from the errors: an operation could report the right error and still
  // have emptied or removed the file.
  EXPECT_EQ(outside.Read("victim"), "keep");
}

TEST_F(BasicFS, NulInANameIsRefusedBeforeTheDisk) {
  dir_.Write("a", "x");
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. A plain literal would end there, and the call
  // would be asked to remove the existing file "a".
  EXPECT_EQ(fs_.Remove("a\0/b"s), ErrInvalidFilename);
  EXPECT_EQ(errOf(fs_.Lstat("a\0"s)), ErrInvalidFilename);
  EXPECT_TRUE(dir_.Exists("a"));
}

TEST_F(BasicFS, DirNamesListsEntriesWithoutDotAndDotDot) {
  dir_.Write("a", "");
  dir_.Write("d/b", "");
  auto names = fs_.DirNames(".");
  ASSERT_TRUE(names.has_value());
  // The system returns directory entries in no fixed order. Only "d" is expected, not "d/b", as
  // the listing goes one level deep.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(IsNotExist(errOf(fs_.DirNames("missing"))));
}

TEST_F(BasicFS, ErrorsNameTheOperationAndTheRootedPath) {
  auto err = errOf(fs_.Lstat("missing"));
  EXPECT_EQ(err.Text(), "lstat " + dir_.path() + "/missing: no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(IsExist(err));

  ASSERT_FALSE(fs_.Mkdir("d", 0755));
  EXPECT_TRUE(IsExist(fs_.Mkdir("d", 0755)));
  dir_.Write("d/x", "");
  EXPECT_TRUE(IsExist(fs_.Remove("d")));  // directory not empty
  EXPECT_TRUE(IsPermission(base::SysError("open", EPERM)));
  // The check must look through the added context to the system error beneath it.
  EXPECT_TRUE(IsPermission(base::Wrap(base::SysError("open", EACCES), "outer")));
}

TEST_F(BasicFS, MkdirAllCreatesParentsAndAcceptsExistingDirectories) {
  ASSERT_FALSE(fs_.MkdirAll("a/b/c", 0700));
  EXPECT_TRUE(fs_.Stat("a/b/c").value()->IsDir());
  // The mask drops the directory bit that Mode also carries. 0700 is a steady choice because a
  // usual umask clears only group and other bits.
  EXPECT_EQ(fs_.Stat("a/b").value()->Mode() & ModePerm, 0700u);
  EXPECT_FALSE(fs_.MkdirAll("a/b", 0700));
  dir_.Write("file", "");
  auto err = fs_.MkdirAll("file", 0700);
  // Only an existing directory counts as success; a regular file of that name is an error.
  EXPECT_EQ(err.Errno(), ENOTDIR);
}

TEST_F(BasicFS, RenameReplacesAnExistingTarget) {
  dir_.Write("a", "new");
  dir_.Write("b", "old");
  ASSERT_FALSE(fs_.Rename("a", "b"));
  EXPECT_EQ(dir_.Read("b"), "new");
  EXPECT_FALSE(dir_.Exists("a"));
}

TEST_F(BasicFS, RemoveAllRemovesATreeButNotWhatALinkPointsTo) {
  testutil::TempDir outside;
  outside.Write("keep", "x");
  dir_.Write("t/a/b", "1");
  dir_.Write("t/c", "2");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "t/link");
  ASSERT_FALSE(fs_.RemoveAll("t"));
  EXPECT_FALSE(dir_.Exists("t"));
  EXPECT_EQ(outside.Read("keep"), "x");
  // A missing name is a success here, whereas Remove reports it as not existing.
  EXPECT_FALSE(fs_.RemoveAll("missing"));
}

TEST_F(BasicFS, RemoveTakesFilesAndEmptyDirectories) {
  dir_.Write("f", "");
  ASSERT_FALSE(fs_.Mkdir("d", 0755));
  EXPECT_FALSE(fs_.Remove("f"));
  EXPECT_FALSE(fs_.Remove("d"));
  EXPECT_TRUE(IsNotExist(fs_.Remove("f")));
}

TEST_F(BasicFS, ChmodAndChtimesReachTheEntry) {
  dir_.Write("f", "");
  ASSERT_FALSE(fs_.Chmod("f", 0600 | ModeSticky));
  auto info = fs_.Stat("f").value();
  // A regular file has no kind bit, so the whole mode can be compared, not just its permissions.
  EXPECT_EQ(info->Mode(), 0600u | ModeSticky);
  // The odd nanoseconds would expose a time rounded to seconds or microseconds on its way to the
  // disk.
  base::Time t = base::Time::Unix(1600000000, 123456789);
  ASSERT_FALSE(fs_.Chtimes("f", t, t));
  EXPECT_TRUE(fs_.Lstat("f").value()->ModTime().Equal(t));
}

TEST_F(BasicFS, SameFileComparesDeviceAndInode) {
  dir_.Write("a", "");
  dir_.Write("c", "");
  // A hard link gives the same inode a second name. "c" is just as empty as "a" but has an inode
  // of its own, so equal contents do not make it the same file.
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "b").c_str()), 0);
  auto a = fs_.Stat("a").value();
  EXPECT_TRUE(fs_.SameFile(*a, *fs_.Stat("b").value()));
  EXPECT_FALSE(fs_.SameFile(*a, *fs_.Stat("c").value()));
  auto f = fs_.Open("a").value();
  EXPECT_TRUE(fs_.SameFile(*a, *f->Stat().value()));
}

TEST_F(BasicFS, UsageCountsOnlyTheSpaceAvailableToTheProcess) {
  // Other processes write to the same disk meanwhile, so the free space is
  // read just before and just after. A reading taken while it held still is
  // checked exactly; when it never holds still, the reading must lie
  // between the two, give or take a little. The superuser's reserve, which
  // the free space must leave out, is a share of the disk (usually 5%), far
  // more than that slack wherever there is a reserve.
  constexpr int kAttempts = 20;
  constexpr int64_t kSlackBytes = 16 << 20;
  // f_bavail counts the blocks open to ordinary processes; f_bfree would include the superuser's
  // reserve.
  const auto avail = [](const struct statfs& st) {
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
  };
  // Declared outside the loop because the checks below use the readings of the last attempt.
  struct statfs before, after;
  base::Result<Usage> u;
  for (int i = 0; i < kAttempts; i++) {
    ASSERT_EQ(::statfs(dir_.path().c_str(), &before), 0);
    u = fs_.Usage(".");
    ASSERT_EQ(::statfs(dir_.path().c_str(), &after), 0);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    if (avail(before) == avail(after)) break;
  }
  if (avail(before) == avail(after)) {
    EXPECT_EQ(u->free, avail(after));
  } else {
    EXPECT_GE(u->free, std::min(avail(before), avail(after)) - kSlackBytes);
    EXPECT_LE(u->free, std::max(avail(before), avail(after)) + kSlackBytes);
  }
  EXPECT_EQ(u->total, static_cast<int64_t>(after.f_blocks) * static_cast<int64_t>(after.f_bsize));
  EXPECT_TRUE(IsNotExist(errOf(fs_.Usage("missing"))));
}

// Descriptors the process holds open.
size_t openDescriptors() {
  size_t n = 0;
  // The iterator's own descriptor is counted too. It is there in each count, so comparing two
  // counts still works.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST_F(BasicFS, ReadSmallFilesReadsEachAsOpenReadStatCloseWould) {
  dir_.Write("empty", "");
  dir_.Write("a/small", "hello");
  dir_.Write("long", std::string(5000, 'x'));
  ASSERT_FALSE(fs_.Mkdir("dir", 0755));
  struct entry {
    std::string name;
    size_t buf;
    bool ok;
    std::string data;  // what was read, when ok
  };
  std::vector<entry> table = {
      {"empty", 0, true, ""},
      {"a/small", 5, true, "hello"},
      {"a/small", 64, true, "hello"},              // reads to the end
      {"long", 100, true, std::string(100, 'x')},  // no further than the buffer
      {"missing", 4, false, ""},
      {"dir", 4, false, ""},         // opens, but does not read
      {"../outside", 4, false, ""},  // never leaves the root
  };
  // More than a batch holds: the files go in several rounds.
  for (int k = 0; k < 128; k++) table.push_back({"a/small", 5, true, "hello"});
  // Each request only borrows its buffer and the data lands here, so these vectors must not be
  // resized or freed before the checks are done.
  std::vector<std::vector<uint8_t>> bufs;
  for (const auto& e : table) bufs.emplace_back(e.buf, uint8_t{0});
  std::vector<BasicFilesystem::SmallRead> reads;
  for (size_t i = 0; i < table.size(); i++)
    reads.push_back({.name = table[i].name, .buf = bufs[i]});

  // The first batch of a thread sets up what it keeps for the next.
  if (!fs_.ReadSmallFiles({})) GTEST_SKIP() << "this system offers no batch reads";
  // Counted after the warm-up call, so the ring's descriptor is already included and a rise can
  // only mean that something was left open.
  const size_t fds = openDescriptors();
  // True although some of the files cannot be read: the return value speaks for the batch, and
  // each file's failure shows only in its ok.
  ASSERT_TRUE(fs_.ReadSmallFiles(reads));
  EXPECT_EQ(openDescriptors(), fds) << "every file opened is closed";

  for (size_t i = 0; i < reads.size(); i++) {
    const entry& want = table[i];
    SCOPED_TRACE(want.name + " #" + std::to_string(i));
    const auto& r = reads[i];
    ASSERT_EQ(r.ok, want.ok);
    if (!r.ok) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.buf.data()), r.n), want.data);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / want.name).c_str(), &st), 0);
    // The stamp describes the file, not the read: for "long" it holds size 5000 while n is 100.
    const BasicFilesystem::FileStamp stamp{st.st_size, st.st_mtim.tv_sec,
                                           static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    EXPECT_EQ(r.after, stamp);
  }
}

// What a thread sets up for batches serves the threads after it: threads
// that read side by side, then end, read what each file holds, and the
// next ones hold no more descriptors than they did.
TEST_F(BasicFS, BatchReadsOfThreadsThatComeAndGoStayCorrectAndBounded) {
  constexpr int kSideBySide = 4;
  // Each file differs in letter and length, "a", "bb", "ccc", "dddd", so data delivered to the
  // wrong thread would be noticed.
  for (int i = 0; i < kSideBySide; i++)
    dir_.Write("f" + std::to_string(i), std::string(i + 1, 'a' + i));
  if (!fs_.ReadSmallFiles({})) GTEST_SKIP() << "this system offers no batch reads";
  auto round = [&] {
    std::latch together(kSideBySide);
    // Declared after the latch, so it is destroyed first: that joins the threads while the latch
    // they use still exists, and round() returns only once they have ended.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSideBySide; i++) {
      // i is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 50; k++) {
          // Each round has its threads read side by side at least once.
          if (k == 1) together.arrive_and_wait();
          std::vector<uint8_t> buf(16);
          const std::string name = "f" + std::to_string(i);
          std::vector<BasicFilesystem::SmallRead> reads{{.name = name, .buf = buf}};
          // No early return: the others wait for this thread at the latch.
          const bool ok = fs_.ReadSmallFiles(reads) && reads[0].ok;
          EXPECT_TRUE(ok);
          if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), reads[0].n),
                      std::string(i + 1, 'a' + i));
          }
        }
      });
    }
  };
  // Every thread gets its ring on its first pass and cannot end before all four reach the latch,
  // so this round needs four rings at once. They go back to the pool as the threads end.
  round();
  const size_t fds = openDescriptors();
  // Twenty more threads must manage with the rings already pooled; one leaked per thread would
  // raise the count by 20.
  for (int r = 0; r < 5; r++) round();
  EXPECT_EQ(openDescriptors(), fds);
}

TEST_F(BasicFS, FixedAnswers) {
  EXPECT_EQ(fs_.Roots().value(), std::vector<std::string>{"/"});
  EXPECT_TRUE(fs_.SymlinksSupported());
  EXPECT_EQ(fs_.Type(), FilesystemTypeBasic);
  EXPECT_EQ(fs_.Walk(".", [](auto&&...) { return base::Error(); }).Text(), "not implemented");
}

TEST(FileMode, ConvertsKindAndSpecialBits) {
  struct Case {
    uint32_t sys;
    FileMode want;
  };
  const Case cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, ModeDir | 0755},
      {S_IFLNK | 0777, ModeSymlink | 0777},
      {S_IFBLK | 0600, ModeDevice | 0600},
      {S_IFCHR | 0600, ModeDevice | ModeCharDevice | 0600},
      {S_IFIFO | 0600, ModeNamedPipe | 0600},
      {S_IFSOCK | 0600, ModeSocket | 0600},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755, ModeSetuid | ModeSetgid | ModeSticky | 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sys);
    EXPECT_EQ(FileModeFromSystem(c.sys), c.want);
    // The way back yields no kind bits, only permissions and special bits: S_IFDIR | 0755 returns
    // as 0755, and the setuid, setgid and sticky case as 07755.
    EXPECT_EQ(SystemModeFromFileMode(c.want), c.sys & ~S_IFMT);
  }
}

TEST(FileInfo, RegularMeansNoneOfTheKindBits) {
  struct Info : FileInfo {
    FileMode mode;
    explicit Info(FileMode m) : mode(m) {}
    std::string Name() const override { return "x"; }
    int64_t Size() const override { return 0; }
    FileMode Mode() const override { return mode; }
    base::Time ModTime() const override { return {}; }
  };
  // Setuid and sticky qualify a file without changing its kind, so it stays regular.
  EXPECT_TRUE(Info(0644 | ModeSetuid | ModeSticky).IsRegular());
  for (FileMode kind : {ModeDir, ModeSymlink, ModeDevice, ModeNamedPipe, ModeSocket}) {
    EXPECT_FALSE(Info(kind).IsRegular()) << kind;
  }
  EXPECT_TRUE(Info(ModeDir).IsDir());
  EXPECT_TRUE(Info(ModeSymlink).IsSymlink());
}

TEST(LstatRetry, RetriesInterruptedCallsWithGrowingPauses) {
  int calls = 0;
  std::vector<int64_t> pauses;
  // Calls 1 to 3 are interrupted and the fourth succeeds. The second callable records each pause
  // instead of sleeping, which shows it growing by a millisecond a time.
  int err = lstatRetry([&] { return ++calls <= 3 ? EINTR : 0; },
                       [&](base::Duration d) { pauses.push_back(d.Milliseconds()); });
  EXPECT_EQ(err, 0);
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 2, 3}));
}

TEST(LstatRetry, GivesUpAfterTenInterruptedAttempts) {
  int calls = 0;
  int64_t total = 0;
  int err = lstatRetry([&] { return ++calls, EINTR; },
                       [&](base::Duration d) { total += d.Milliseconds(); });
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(calls, 10);
  // 1 + 2 + ... + 10: a pause follows every interrupted attempt, the tenth included, before the
  // error is returned.
  EXPECT_EQ(total, 55);
  calls = 0;
  // Only an interruption is worth another try; a different error comes back after a single call.
  EXPECT_EQ(lstatRetry([&] { return ++calls, ENOENT; }, [](base::Duration) {}), ENOENT);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tw::fs

/*
 * Checks the versioning strategies on folders on disk, first through the Factories table and then
 * through their constructors. One list of strategies runs the same edge cases over each of them.
 * Forwarding filesystems between strategy and disk make renames fail, or hold a cleaning walk open
 * while a second thread calls Archive. The strategies' time comes from a fake clock that the tests
 * advance, while waits between threads use the real clock.
 */
#include "versioner/versioner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/supervisor.h"
#include "fs/forwarding.h"
#include "versioner/external.h"
#include "versioner/internal.h"
#include "versioner/simple.h"
#include "versioner/staggered.h"
#include "versioner/testing.h"
#include "versioner/trashcan.h"
#include "versioner/util.h"

namespace tw::versioner {
namespace {

const std::string kArchive(kVersionsDir);

TEST(Factories, BuildEachStrategyByName) {
  std::vector<std::string> names;
  // The map iterates in key order, so the expected list is alphabetical, and a strategy added or
  // removed makes the comparison fail.
  for (const auto& [name, factory] : Factories()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"external", "simple", "staggered", "trashcan"}));

  testutil::Folder f;
  auto build = [&](std::string_view name) {
    // The parameters are empty, so the values checked below are the defaults.
    return Factories().find(name)->second("id", f.fs(), {});
  };
  auto simple = std::dynamic_pointer_cast<Simple>(build("simple"));
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->keep(), 5);
  EXPECT_TRUE(std::dynamic_pointer_cast<External>(build("external")));
  auto staggered = std::dynamic_pointer_cast<Staggered>(build("staggered"));
  ASSERT_TRUE(staggered);
  EXPECT_EQ(staggered->cleanIntervalS(), 3600);
  auto trashcan = std::dynamic_pointer_cast<Trashcan>(build("trashcan"));
  ASSERT_TRUE(trashcan);
  EXPECT_EQ(trashcan->cleanoutDays(), 0);

  // Only the strategies that clean in the background are services.
  EXPECT_FALSE(std::dynamic_pointer_cast<base::Service>(build("simple")));
  EXPECT_FALSE(std::dynamic_pointer_cast<base::Service>(build("external")));
  EXPECT_TRUE(std::dynamic_pointer_cast<base::Service>(build("staggered")));
  EXPECT_TRUE(std::dynamic_pointer_cast<base::Service>(build("trashcan")));
}

TEST(Factories, SimpleKeepFallsBackToFive) {
  testutil::Folder f;
  // A whole number from 0 up is taken as it stands, so "0" is a value and not a missing one; empty
  // text, words, decimals and negative numbers give 5.
  const std::pair<std::string, int64_t> cases[] = {{"3", 3},    {"0", 0},   {"", 5},
                                                   {"five", 5}, {"3.0", 5}, {"-1", 5}};
  for (const auto& [text, want] : cases) {
    auto v = std::dynamic_pointer_cast<Simple>(
        Factories().find("simple")->second("id", f.fs(), {{"keep", text}}));
    EXPECT_EQ(v->keep(), want) << text;
  }
}

// Every strategy, built through its constructor on a fake clock.
struct Strategy {
  std::string name;
  std::function<std::shared_ptr<Versioner>(std::shared_ptr<fs::Filesystem>, base::Clock&)> make;
};
// The external command here is "false", which exits with failure and moves nothing, so a success
// from that strategy cannot be the command's doing.
const Strategy kStrategies[] = {
    {"simple", [](auto f, auto&) { return std::make_shared<Simple>(f, 5); }},
    {"external", [](auto f, auto&) { return std::make_shared<External>(f, "false"); }},
    {"staggered", [](auto f, auto& c) { return NewStaggered("id", f, {}, c); }},
    {"trashcan", [](auto f, auto& c) { return std::make_shared<Trashcan>(f, 7, c); }},
};

TEST(Archive, AMissingFileIsSuccessAndChangesNothing) {
  for (const auto& s : kStrategies) {
    SCOPED_TRACE(s.name);
    testutil::Folder f;
    base::FakeClock clock;
    EXPECT_FALSE(s.make(f.fs(), clock)->Archive("dir/missing.txt"));
    EXPECT_FALSE(f.Exists(".tarnwick"));
  }
}

TEST(Archive, ASymbolicLinkIsRefusedAndStays) {
  for (const auto& s : kStrategies) {
    SCOPED_TRACE(s.name);
    testutil::Folder f;
    base::FakeClock clock;
    f.Write("a.txt", "a");
    // The link points at an existing regular file, so a lookup that followed links would take it
    // for one and archive it. The refusal must come from looking at the link itself.
    std::filesystem::create_symlink("a.txt", f / "link");
    auto err = s.make(f.fs(), clock)->Archive("link");
    EXPECT_EQ(err, ErrSymlink);
    EXPECT_EQ(err.Text(), "bug: attempting to version a symlink");
    EXPECT_TRUE(std::filesystem::is_symlink(f / "link"));
  }
}

TEST(Archive, APathOutsideTheFolderIsRefused) {
  for (const auto& s : kStrategies) {
    SCOPED_TRACE(s.name);
    testutil::Folder f;
    base::FakeClock clock;
    EXPECT_TRUE(base::Is(s.make(f.fs(), clock)->Archive("../outside"), fs::ErrNotRelative));
  }
}

// A versions store on a read-only volume: renames into it fail.
class ReadOnlyArchive : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Error Rename(std::string_view from, std::string_view to) override {
    // Only the target is tested, so other renames and all other calls reach the real filesystem.
    // EROFS supplies the "read-only file system" text that the cases below expect.
    if (to.starts_with(kVersionsDir)) {
      return base::SysError(fmt::format("rename {} {}", from, to), EROFS);
    }
    return next().Rename(from, to);
  }
};

TEST(Archive, AFailedMoveKeepsTheFileInPlace) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Versioner>(testutil::Folder&, base::Clock&)> make;
    std::string wantErr;
  };
  const Case cases[] = {
      {"simple, read-only store",
       [](auto& f, auto&) {
         return std::make_shared<Simple>(std::make_shared<ReadOnlyArchive>(f.fs()), 5);
       },
       "read-only file system"},
      {"trashcan, read-only store",
       [](auto& f, auto& c) {
         return std::make_shared<Trashcan>(std::make_shared<ReadOnlyArchive>(f.fs()), 7, c);
       },
       "read-only file system"},
      {"trashcan, target taken by a directory",
       [](auto& f, auto& c) {
         // A file below the path makes d/a.txt in the store a directory, and a plain file cannot
         // be renamed over a directory. This blocks the trashcan because it keeps the original
         // name.
         f.Write(kArchive + "/d/a.txt/x", "");
         return std::make_shared<Trashcan>(f.fs(), 7, c);
       },
       "rename"},
      {"staggered, target taken by a directory",
       [](auto& f, auto& c) {
         // Staggered puts a time tag in the name, so the directory must carry the tag that Archive
         // will pick. The fake clock stands still until that call, so both get the same one.
         f.Write(kArchive + "/d/" + TagFilename("a.txt", tagOf(c.Now())) + "/x", "");
         return NewStaggered("id", f.fs(), {}, c);
       },
       "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Folder f;
    base::FakeClock clock;
    f.Write("d/a.txt", "precious");
    auto v = c.make(f, clock);
    auto err = v->Archive("d/a.txt");
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.wantErr));
    EXPECT_EQ(f.Read("d/a.txt"), "precious");
  }
}

// Holds the first walk until released and notes any lookup made meanwhile.
struct Gate {
  std::atomic<bool> walking{false};
  std::atomic<bool> overlapped{false};
  base::Chan<base::Unit> entered{1};
  base::Chan<base::Unit> looked{16};
  base::Chan<base::Unit> release{1};
};
class GatedFs : public fs::ForwardingFilesystem {
 public:
  // Staggered gets two of these with one gate, so a walk of the store and a lookup in the folder
  // are seen together.
  GatedFs(std::shared_ptr<fs::Filesystem> next, std::shared_ptr<Gate> gate)
      : ForwardingFilesystem(std::move(next)), gate_(std::move(gate)) {}
  base::Error Walk(std::string_view root, const fs::WalkFunc& fn) override {
    gate_->walking = true;
    (void)gate_->entered.TrySend(base::Unit{});
    // The real clock is needed, since nobody advances the fake one during the walk. Without a
    // release the walk goes on after 10 seconds instead of hanging.
    auto [ctx, cancel] = base::WithTimeout({}, base::Seconds(10), base::RealClock());
    (void)gate_->release.Recv(ctx);
    cancel();
    // The walk runs on the wrapped filesystem, so lookups made inside it bypass Lstat below and do
    // not count as overlap.
    auto err = next().Walk(root, fn);
    gate_->walking = false;
    return err;
  }
  base::Result<fs::FileInfoPtr> Lstat(std::string_view name) override {
    if (gate_->walking) gate_->overlapped = true;
    (void)gate_->looked.TrySend(base::Unit{});
    return next().Lstat(name);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(Archive, NeverRunsDuringACleaningPass) {
  struct Case {
    std::string name;
    // Builds the versioner on the gated filesystems and returns its pass.
    std::function<std::function<void()>(testutil::Folder&, std::shared_ptr<Gate>, base::Clock&,
                                        std::shared_ptr<Versioner>*)>
        make;
  };
  const Case cases[] = {
      {"staggered",
       [](auto& f, auto gate, auto& clock, auto* out) {
         auto folderFs = std::make_shared<GatedFs>(f.fs(), gate);
         auto versionsFs = std::make_shared<GatedFs>(
             fs::NewFilesystem(fs::FilesystemTypeBasic, f / kArchive), gate);
         auto v = std::make_shared<Staggered>(folderFs, versionsFs, 0, 3600, clock);
         *out = v;
         return std::function<void()>([v] { v->Clean(); });
       }},
      {"trashcan",
       [](auto& f, auto gate, auto& clock, auto* out) {
         auto v = std::make_shared<Trashcan>(std::make_shared<GatedFs>(f.fs(), gate), 7, clock);
         *out = v;
         return std::function<void()>([v] { (void)v->CleanoutArchive(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Folder f;
    base::FakeClock clock;
    f.Write(kArchive + "/old.txt", "");
    f.Write("a.txt", "a");
    auto gate = std::make_shared<Gate>();
    std::shared_ptr<Versioner> v;
    auto pass = c.make(f, gate, clock, &v);

    std::thread cleaner(pass);
    // Archive may start only once the pass is inside its walk; otherwise it could finish first and
    // the test would prove nothing.
    ASSERT_TRUE(gate->entered.Recv());
    // The pass may look things up before it walks. Dropping those signals leaves Archive as the
    // only source for the wait below, since the cleaner is now held in Walk.
    while (gate->looked.TryRecv()) {
    }
    base::Error archiveErr;
    std::thread archiver([&] { archiveErr = v->Archive("a.txt"); });
    // Archive looks the file up first thing; while the pass holds the lock
    // it cannot, so this wait runs out.
    auto [ctx, cancel] = base::WithTimeout({}, base::Milliseconds(100), base::RealClock());
    EXPECT_FALSE(gate->looked.Recv(ctx).has_value());
    cancel();
    (void)gate->release.Send(base::Unit{});
    cleaner.join();
    archiver.join();
    // The short wait above would also run out if the archiver thread were slow to start; this flag
    // catches a lookup made at any time before the walk ended.
    EXPECT_FALSE(gate->overlapped);
    EXPECT_FALSE(archiveErr);
    EXPECT_FALSE(f.Exists("a.txt"));
  }
}

TEST(Services, CleanersRunUnderASupervisor) {
  // Two folders: the trashcan removes its store when it finds it empty.
  testutil::Folder f, g;
  base::FakeClock clock;
  std::filesystem::create_directories(f / kArchive);
  std::filesystem::create_directories(g / kArchive);
  auto staggeredWalks = std::make_shared<testutil::WalkSignal>(
      fs::NewFilesystem(fs::FilesystemTypeBasic, f / kArchive));
  auto trashWalks = std::make_shared<testutil::WalkSignal>(g.fs());
  auto staggered = std::make_shared<Staggered>(f.fs(), staggeredWalks, 0, 60, clock);
  auto trashcan = std::make_shared<Trashcan>(trashWalks, 7, clock);
  {
    base::Supervisor sup({.name = "model", .clock = &clock, .log = [](std::string_view) {}});
    sup.Add(staggered);
    sup.Add(trashcan);
    sup.ServeBackground();
    EXPECT_TRUE(staggeredWalks->Wait());  // at once
    // Both cleaners must have set their timers before the clock moves: a timer set after the jump
    // would count from the new time and not fire here.
    ASSERT_TRUE(clock.BlockUntilPending(2));
    clock.Advance(base::Seconds(60));
    EXPECT_TRUE(staggeredWalks->Wait());
    EXPECT_TRUE(trashWalks->Wait());
    sup.Stop();
  }
}

}  // namespace
}  // namespace tw::versioner

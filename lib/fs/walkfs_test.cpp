#include "fs/walkfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fs/basicfs.h"
#include "fs/forwarding.h"
#include "fs/testing.h"

namespace tw::fs {
namespace {

using Names = std::vector<std::string>;

// A disk folder whose listings come in reverse byte order and may carry
// extra names that do not exist, or fail for one directory.
class ListingFS : public ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    if (name == failDir) return base::Fail(listErr);
    auto names = next().DirNames(name);
    if (!names) return names;
    std::sort(names->rbegin(), names->rend());
    if (name == ".") names->insert(names->end(), ghosts.begin(), ghosts.end());
    return names;
  }
  Names ghosts;
  std::string failDir;
  base::Error listErr = base::NewError("listing failed");
};

struct Visit {
  std::string path;
  bool hasInfo;
  std::string err;
  bool operator==(const Visit&) const = default;
};

void PrintTo(const Visit& v, std::ostream* os) {
  *os << "{" << v.path << (v.hasInfo ? " info" : " -") << (v.err.empty() ? "" : " " + v.err) << "}";
}

class Walk : public ::testing::Test {
 protected:
  Walk() {
    for (auto n : {"a/x", "a/y", "a/b/z", "c"}) dir_.Write(n, "");
    listing_ = std::make_shared<ListingFS>(std::make_shared<BasicFilesystem>(dir_.path()));
    fs_ = newWalkFilesystem(listing_);
  }

  // Walks from root, answering `skip` for the listed paths; returns the
  // visits and Walk's result.
  std::pair<std::vector<Visit>, base::Error> walk(std::string_view root, const Names& skip = {}) {
    std::vector<Visit> visits;
    auto err = fs_->Walk(root, [&](const std::string& p, const FileInfoPtr& info, base::Error e) {
      visits.push_back({p, info != nullptr, e ? e.Text() : ""});
      if (std::find(skip.begin(), skip.end(), p) != skip.end()) return SkipDir;
      return base::Error();
    });
    return {visits, err};
  }

  static std::vector<std::string> paths(const std::vector<Visit>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.path);
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<ListingFS> listing_;
  std::shared_ptr<Filesystem> fs_;
};

TEST_F(Walk, VisitsEntriesBeforeTheirContentsInListingOrder) {
  for (std::string_view root : {"", ".", "/"}) {
    SCOPED_TRACE(root);
    auto [visits, err] = walk(root);
    EXPECT_FALSE(err);
    EXPECT_EQ(paths(visits), (Names{".", "c", "a", "a/y", "a/x", "a/b", "a/b/z"}));
  }
  auto [sub, err] = walk("a/b");
  EXPECT_EQ(paths(sub), (Names{"a/b", "a/b/z"}));
}

TEST_F(Walk, SkipDirSkipsADirectoryOrEndsTheListingAroundAFile) {
  struct Case {
    Names skip;
    Names want;
    bool walkReturnsSkipDir;
  };
  const Case cases[] = {
      {{"a"}, {".", "c", "a"}, false},
      {{"a/y"}, {".", "c", "a", "a/y"}, false},
      {{"a/b/z"}, {".", "c", "a", "a/y", "a/x", "a/b", "a/b/z"}, false},
      {{"c"}, {".", "c"}, true},
      {{"."}, {"."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.skip));
    auto [visits, err] = walk(".", c.skip);
    EXPECT_EQ(paths(visits), c.want);
    EXPECT_EQ(err == SkipDir, c.walkReturnsSkipDir) << err.Text();
  }
}

TEST_F(Walk, SymbolicLinksAreVisitedButNotFollowed) {
  std::filesystem::create_directory_symlink(dir_ / "a", dir_ / "link");
  auto [visits, err] = walk(".");
  EXPECT_FALSE(err);
  auto names = paths(visits);
  EXPECT_NE(std::find(names.begin(), names.end(), "link"), names.end());
  for (const auto& n : names) EXPECT_FALSE(n.starts_with("link/")) << n;
}

TEST_F(Walk, AnEntryThatVanishedIsReportedAndTheWalkGoesOn) {
  listing_->ghosts = {"gone"};
  auto [visits, err] = walk(".");
  EXPECT_FALSE(err);
  ASSERT_EQ(visits.size(), 8u);
  EXPECT_EQ(visits.back().path, "gone");
  EXPECT_FALSE(visits.back().hasInfo);
  EXPECT_NE(visits.back().err.find("no such file or directory"), std::string::npos);
}

TEST_F(Walk, AFailedListingIsReportedForTheSameDirectory) {
  listing_->failDir = "a";
  auto [visits, err] = walk(".");
  EXPECT_FALSE(err);
  EXPECT_EQ(visits,
            (std::vector<Visit>{
                {".", true, ""}, {"c", true, ""}, {"a", true, ""}, {"a", true, "listing failed"}}));
}

TEST_F(Walk, ACallbackErrorEndsTheWalk) {
  auto stop = base::NewError("stop");
  Names seen;
  auto err = fs_->Walk(".", [&](const std::string& p, const FileInfoPtr&, base::Error) {
    seen.push_back(p);
    return p == "a/y" ? stop : base::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (Names{".", "c", "a", "a/y"}));
}

TEST_F(Walk, ARootOutsideTheFolderCallsTheCallbackOnce) {
  auto [visits, err] = walk("../x");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0], (Visit{"../x", false, "not a relative path"}));
  EXPECT_FALSE(err);  // what the callback returned
  auto [missing, err2] = walk("missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].path, "missing");
}

// Straight over the disk the walk looks entries up relative to their open
// directory (up to a depth); what it reports must not change with that.
TEST(WalkOverTheDisk, DeepTreesAreWalkedWholeParentsFirst) {
  testutil::TempDir dir;
  std::string deep;
  for (int i = 0; i < 40; i++) deep += (i ? "/d" : "d") + std::to_string(i);
  dir.Write(deep + "/f", "x");
  dir.Write("d0/g", "y");
  auto disk = std::make_shared<BasicFilesystem>(dir.path());
  auto fs = newWalkFilesystem(disk);
  Names seen;
  auto err = fs->Walk(".", [&](const std::string& p, const FileInfoPtr& info, base::Error e) {
    EXPECT_FALSE(e) << p << ": " << e.Text();
    if (!info) return base::Error();
    seen.push_back(p);
    // The entry as Lstat describes it.
    auto looked = disk->Lstat(p);
    EXPECT_TRUE(looked) << p;
    if (looked) {
      EXPECT_EQ(info->Name(), (*looked)->Name());
      EXPECT_EQ(info->Mode(), (*looked)->Mode()) << p;
      EXPECT_EQ(info->Size(), (*looked)->Size()) << p;
      EXPECT_TRUE(info->ModTime().Equal((*looked)->ModTime())) << p;
    }
    return base::Error();
  });
  EXPECT_FALSE(err);
  // ".", 40 directories, two files.
  ASSERT_EQ(seen.size(), 43u);
  for (size_t i = 1; i < seen.size(); i++) {
    auto slash = seen[i].rfind('/');
    std::string parent = slash == std::string::npos ? "." : seen[i].substr(0, slash);
    auto at = std::find(seen.begin(), seen.end(), parent);
    EXPECT_LT(at - seen.begin(), static_cast<std::ptrdiff_t>(i)) << seen[i];
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), deep + "/f"), seen.end());
}

TEST(WalkOverTheDisk, AnEntryGoneAfterTheListingIsReportedAsLstatWould) {
  testutil::TempDir dir;
  for (auto n : {"a/1", "a/2", "a/3"}) dir.Write(n, "");
  auto disk = std::make_shared<BasicFilesystem>(dir.path());
  auto fs = newWalkFilesystem(disk);
  std::vector<Visit> visits;
  auto err = fs->Walk(".", [&](const std::string& p, const FileInfoPtr& info, base::Error e) {
    // The first entry of a takes its siblings with it, after the listing.
    if (p.starts_with("a/") && visits.back().path == "a") {
      for (auto n : {"a/1", "a/2", "a/3"}) {
        if (n != p) std::filesystem::remove(dir / n);
      }
    }
    visits.push_back({p, info != nullptr, e ? e.Text() : ""});
    return base::Error();
  });
  EXPECT_FALSE(err);
  ASSERT_EQ(visits.size(), 5u);
  for (size_t i = 3; i < 5; i++) {
    EXPECT_FALSE(visits[i].hasInfo);
    EXPECT_EQ(visits[i].err, disk->Lstat(visits[i].path).error().Text());
  }
}

// Large directories have their entries looked up ahead of the walk by
// helper threads; the walk must report exactly what a walk without them
// does (the wrapper below hides the disk, so it walks by DirNames and
// Lstat), also with several walks at once and when the callback skips
// directories or ends the walk in the middle of a large one.
TEST(WalkOverTheDisk, LargeDirectoriesAreReportedAsWithoutLookAhead) {
  testutil::TempDir dir;
  for (int i = 0; i < 150; i++) {
    std::string n = "big/e" + std::to_string(i);
    switch (i % 5) {
      case 0:  // a large directory inside the large one
        for (int j = 0; j < 40; j++) dir.Write(n + "/f" + std::to_string(j), std::string(j, 'x'));
        break;
      case 1:
        std::filesystem::create_directories(dir / n);
        break;
      case 2:
        std::filesystem::create_symlink("e0", dir / n);
        break;
      default:
        dir.Write(n, std::string(static_cast<size_t>(i), 'y'));
    }
  }
  auto disk = std::make_shared<BasicFilesystem>(dir.path());
  struct Hidden : ForwardingFilesystem {
    using ForwardingFilesystem::ForwardingFilesystem;
  };
  struct Seen {
    std::string path;
    FileMode mode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    std::string err;
    bool operator==(const Seen&) const = default;
  };
  // skip: answered SkipDir; stop: answered an error that ends the walk.
  auto walk = [](Filesystem& fs, const std::string& skip, const std::string& stop) {
    std::vector<Seen> seen;
    auto err = fs.Walk(".", [&](const std::string& p, const FileInfoPtr& info, base::Error e) {
      Seen s{p, 0, 0, 0, e ? e.Text() : ""};
      if (info) {
        s.mode = info->Mode();
        s.size = info->Size();
        s.mtimeNs = info->ModTime().UnixNanos();
      }
      seen.push_back(s);
      if (p == skip) return SkipDir;
      if (p == stop) return base::NewError("stop");
      return base::Error();
    });
    return std::pair{seen, err ? err.Text() : ""};
  };
  auto direct = newWalkFilesystem(disk);
  auto plain = newWalkFilesystem(std::make_shared<Hidden>(disk));
  const struct {
    std::string skip, stop;
  } cases[] = {{"", ""}, {"big/e10", ""}, {"big/e3", ""}, {"", "big/e77"}, {"", "big/e5/f20"}};
  for (const auto& c : cases) {
    auto want = walk(*plain, c.skip, c.stop);
    // ".", "big", 150 entries and 30 times 40 files, less what is skipped.
    if (c.skip.empty() && c.stop.empty()) {
      ASSERT_EQ(want.first.size(), 1352u);
    }
    std::vector<std::pair<std::vector<Seen>, std::string>> got(4);
    std::vector<std::jthread> walks;
    for (auto& g : got) walks.emplace_back([&] { g = walk(*direct, c.skip, c.stop); });
    walks.clear();
    for (const auto& g : got) {
      EXPECT_EQ(g.second, want.second) << c.skip << c.stop;
      ASSERT_EQ(g.first.size(), want.first.size()) << c.skip << c.stop;
      for (size_t i = 0; i < want.first.size(); i++) {
        EXPECT_EQ(g.first[i], want.first[i]) << want.first[i].path;
      }
    }
  }
}

// The helpers open the next subdirectory of a large directory while the
// walk is below the one before it. A callback that renames a directory as
// it visits it (as the scan does to fix a name's encoding) must see the
// walk fail to list it under the old name, as it would have without the
// helpers, and never entries under a name that is gone.
TEST(WalkOverTheDisk, ADirectoryRenamedByTheCallbackIsNotListedUnderItsOldName) {
  testutil::TempDir dir;
  auto make = [&] {
    std::filesystem::remove_all(dir / "big");
    for (int i = 0; i < 60; i++) {
      std::string n = "big/d" + std::to_string(i);
      for (int j = 0; j < (i % 2 ? 3 : 40); j++) dir.Write(n + "/f" + std::to_string(j), "z");
    }
  };
  auto disk = std::make_shared<BasicFilesystem>(dir.path());
  struct Hidden : ForwardingFilesystem {
    using ForwardingFilesystem::ForwardingFilesystem;
  };
  auto walk = [&](Filesystem& fs) {
    make();
    std::vector<Visit> visits;
    auto err = fs.Walk(".", [&](const std::string& p, const FileInfoPtr& info, base::Error e) {
      visits.push_back({p, info != nullptr, e ? e.Text() : ""});
      // Every third directory of big moves away once visited.
      if (info && info->IsDir() && !e && p.starts_with("big/d") &&
          std::stoi(p.substr(5)) % 3 == 0) {
        std::filesystem::rename(dir / p, dir / (p + "-moved"));
      }
      return base::Error();
    });
    EXPECT_FALSE(err);
    return visits;
  };
  auto want = walk(*newWalkFilesystem(std::make_shared<Hidden>(disk)));
  // ".", "big", 60 directories, the files of the 40 not moved, and for each
  // moved one its failed listing.
  size_t files = 0;
  for (int i = 0; i < 60; i++) files += i % 3 == 0 ? 1 : (i % 2 ? 3 : 40);
  ASSERT_EQ(want.size(), 2 + 60 + files);
  auto direct = newWalkFilesystem(disk);
  for (int round = 0; round < 3; round++) {
    auto got = walk(*direct);
    ASSERT_EQ(got.size(), want.size()) << round;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << round;
  }
}

}  // namespace
}  // namespace tw::fs

/*
 * Checks what a matcher promises its callers: which pattern decides, when files are read again,
 * when cached answers are kept or dropped, and that parsing and matching may overlap. Tests of
 * plain matching feed text to the fixture's m_. Load tests write ignore files and set their
 * modification times by hand, since those times decide whether anything is read. Cache tests build
 * their own matcher on the fixture's clock_, so hours pass only when a test advances it, and count
 * entries through MatcherPeer.
 */
#include "ignore/ignore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs/filesystem.h"
#include "ignore/fixture_test.h"
#include "ignore/peer.h"

namespace tw::ignore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The MD5 of no input, which is the hash of an empty pattern list. It differs from the empty
// string that Hash gives before the first parse.
constexpr std::string_view kEmptyHash = "d41d8cd98f00b204e9800998ecf8427e";

using MatcherTest = IgnoreTest;

TEST_F(MatcherTest, FirstMatchingPatternDecides) {
  struct Row {
    std::string lines;
    std::string path;
    // The exact sum of flag bits: 2 ignored, 4 deletable, 8 case folded. "(?d)(?i)!X" gives 4 + 8
    // = 12, because "!" clears the 2 wherever it stands among the prefixes.
    uint8_t want;
  } rows[] = {
      {"!a\na", "a", 0},
      {"!a\na", "d/a", 0},
      {"a\n!a", "a", 2},
      {"!n\n*", "n", 0},
      {"!n\n*", "m", 2},
      {"!n\n*", "n/x", 0},
      {"*\n!n", "n", 2},
      {"!!a\n*", "!a", 0},
      {"!!a\n*", "a", 2},
      // Anchoring and directories.
      {"/foo", "foo", 2},
      {"/foo", "foo/x", 2},
      {"/foo", "d/foo", 0},
      {"foo/", "foo", 0},
      {"foo/", "foo/x", 2},
      {"foo/", "d/foo/x/y", 2},
      {"**/foo", "foo", 2},
      {"**/foo", "d/foo/x", 2},
      {"a/b", "a/b", 2},
      {"a/b", "x/a/b/c", 2},
      {"a/b", "a", 0},
      {"*.o", "src/x.o", 2},
      {"*.o", "src/x.oo", 0},
      {"#foo", "d/#foo", 2},
      // Case folding.
      {"(?i)ABC", "abc", 10},
      {"(?i)ABC", "ABC", 10},
      {"(?i)ABC", "x/AbC", 10},
      {"(?i)ABC", "aBc/def", 10},
      {"(?i)ABC", "abd", 0},
      {"ABC", "abc", 0},
      {"(?i)\xc3\x89T\xc3\x89", "d/\xc3\xa9t\xc3\xa9", 10},  // ÉTÉ, été
      {"(?i)(?i)A", "(xi)a", 10},
      {"(?i)(?i)A", "(?I)A", 10},
      // Deletable.
      {"(?d)*.tmp", "x.tmp", 6},
      {"!(?d)*.tmp", "x.tmp", 4},
      {"(?d)(?i)!X", "d/x", 12},
      // The root is never matched.
      {"*", ".", 0},
      {"**", ".", 0},
      {"*\n**\n/.", ".", 0},
  };
  for (const Row& r : rows) {
    mustParse(r.lines);
    EXPECT_EQ(m_->Match(r.path).bits, r.want) << "lines " << r.lines << " path " << r.path;
  }
}

TEST_F(MatcherTest, ResultFlags) {
  struct Row {
    uint8_t bits;
    // Deletable needs the ignored bit too: 6 (2 + 4) is deletable, while 4 and 12 are not.
    bool ignored, deletable, folded;
  } rows[] = {{0, false, false, false}, {2, true, false, false}, {6, true, true, false},
              {4, false, false, false}, {10, true, false, true}, {14, true, true, true},
              {12, false, false, true}};
  for (const Row& r : rows) {
    Result res{r.bits};
    EXPECT_EQ(res.IsIgnored(), r.ignored) << int(r.bits);
    EXPECT_EQ(res.IsDeletable(), r.deletable) << int(r.bits);
    EXPECT_EQ(res.IsCaseFolded(), r.folded) << int(r.bits);
  }
}

TEST_F(MatcherTest, ShouldIgnoreTemporaryInternalAndIgnoredNamesButNeverTheRoot) {
  mustParse("!keep.bak\n*.bak\n**");
  struct Row {
    std::string path;
    bool want;
  } rows[] = {
      {".", false},        {".tw.a", true},       {"d/.tw.a.tmp", true},
      {".tarnwick", true}, {".tarnwick/x", true}, {"x.bak", true},
      {"keep.bak", false}, {"d/keep.bak", false}, {"any/thing", true},
  };
  for (const Row& r : rows) EXPECT_EQ(m_->ShouldIgnore(r.path), r.want) << r.path;

  // With "**" in force the internal names would be ignored anyway, so an empty list shows that
  // they are ignored on their own account.
  mustParse("");
  EXPECT_FALSE(m_->ShouldIgnore("a"));
  EXPECT_TRUE(m_->ShouldIgnore(".tw.a"));
  EXPECT_TRUE(m_->ShouldIgnore(".tarnwick/ignoreList"));
}

TEST_F(MatcherTest, SkipIgnoredDirsOnlyWhileNothingUnignores) {
  EXPECT_TRUE(m_->SkipIgnoredDirs());  // a new matcher
  // Lies where the "#include neg" row looks for it. Were it not found, the parse would fail and
  // leave no patterns, and the row would give true instead of false.
  write(".tarnwick/neg", "!keep\n");
  struct Row {
    std::string lines;
    bool want;
  } rows[] = {
      {"", true},
      {"a\n(?d)b\n(?i)c", true},
      {"a\n!b", false},
      {"!b", false},
      {"(?i)a\n#include neg", false},
      {"[", true},  // a failed parse leaves no patterns
  };
  for (const Row& r : rows) {
    // Uses parse because the "[" row is meant to fail.
    parse(r.lines);
    EXPECT_EQ(m_->SkipIgnoredDirs(), r.want) << r.lines;
  }
}

TEST_F(MatcherTest, LoadOfAMissingFileLeavesNothing) {
  write(std::string(kIgnoreFile), "a\n");
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_TRUE(m_->Match("a").IsIgnored());
  ASSERT_FALSE(fs_->Remove(kIgnoreFile));

  // The second round shows that a failed load is not mistaken for an unchanged file: the error is
  // returned again.
  for (int i = 0; i < 2; i++) {
    auto err = m_->Load(kIgnoreFile);
    EXPECT_TRUE(fs::IsNotExist(err)) << i << ": " << err.Text();
    EXPECT_THAT(m_->Lines(), IsEmpty());
    EXPECT_THAT(m_->Patterns(), IsEmpty());
    EXPECT_EQ(m_->Hash(), kEmptyHash);
    EXPECT_FALSE(m_->Match("a").IsIgnored());
  }

  auto fresh = New(fs_);
  EXPECT_EQ(fresh->Hash(), "");
  EXPECT_TRUE(fs::IsNotExist(fresh->Load("nothing")));
  EXPECT_EQ(fresh->Hash(), kEmptyHash);
}

TEST_F(MatcherTest, LoadRereadsOnlyWhenAFileItReadChanged) {
  write(std::string(kIgnoreFile), "a\n#include inc\n");
  write(".tarnwick/inc", "b\n");
  setModTime(kIgnoreFile, 1000);
  setModTime(".tarnwick/inc", 1000);
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_TRUE(m_->Match("a").IsIgnored());
  EXPECT_TRUE(m_->Match("b").IsIgnored());

  // New content under the old time: nothing is read.
  write(std::string(kIgnoreFile), "c\n");
  // Writing may move the time, so it is put back to make the new content look unchanged.
  setModTime(kIgnoreFile, 1000);
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_THAT(m_->Lines(), ElementsAre("a", "#include inc"));
  EXPECT_TRUE(m_->Match("b").IsIgnored());

  // Touching the included file makes the next Load read everything again.
  setModTime(".tarnwick/inc", 2000);
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_THAT(m_->Lines(), ElementsAre("c"));
  EXPECT_FALSE(m_->Match("b").IsIgnored());
  EXPECT_TRUE(m_->Match("c").IsIgnored());

  // So does a change of the top-level file's time.
  write(std::string(kIgnoreFile), "d\n");
  setModTime(kIgnoreFile, 3000);
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_THAT(m_->Lines(), ElementsAre("d"));
}

TEST_F(MatcherTest, LoadAfterParseReadsTheFile) {
  write(std::string(kIgnoreFile), "a\n");
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  // The file keeps its time, so a Load that trusted the earlier one would leave "b" in force.
  mustParse("b");
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_THAT(m_->Lines(), ElementsAre("a"));
}

TEST_F(MatcherTest, AFailedLoadIsRetriedUntilTheFileIsRepaired) {
  write(std::string(kIgnoreFile), "a\n[\n");
  setModTime(kIgnoreFile, 1000);
  auto err = m_->Load(kIgnoreFile);
  EXPECT_EQ(err.Text(), "invalid pattern \"[\" in ignore file (unclosed character class)");
  // "a" was compiled before "[" failed, yet no part of a failed parse is kept.
  EXPECT_FALSE(m_->Match("a").IsIgnored());
  EXPECT_TRUE(m_->Load(kIgnoreFile));  // still broken, still reported

  write(std::string(kIgnoreFile), "a\n");
  setModTime(kIgnoreFile, 1000);  // even under the same time
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_TRUE(m_->Match("a").IsIgnored());
}

TEST_F(MatcherTest, AnUnchangedHashKeepsTheCache) {
  auto m = New(fs_, {WithCache(true)}, clock_);
  StringReader r1("a\n");
  ASSERT_FALSE(m->Parse(r1, kIgnoreFile));
  EXPECT_EQ(m->Match("a").bits, 2);
  EXPECT_EQ(m->Match("b").bits, 0);
  EXPECT_EQ(m->Match("a").bits, 2);  // from the cache
  // Paths that match nothing are cached too, so "a" and "b" make two entries and the repeated "a"
  // adds none.
  EXPECT_EQ(MatcherPeer::cacheSize(*m), 2u);

  // Comments, blanks and repeats yield no patterns, so the hash stays the same although the lines
  // differ.
  StringReader r2("// same patterns\na\n\na\n");
  ASSERT_FALSE(m->Parse(r2, kIgnoreFile));
  EXPECT_THAT(m->Lines(), ElementsAre("// same patterns", "a", "", "a"));
  EXPECT_EQ(MatcherPeer::cacheSize(*m), 2u);

  // New patterns must empty the cache, or "a" would still be answered with the old 2.
  StringReader r3("b\n");
  ASSERT_FALSE(m->Parse(r3, kIgnoreFile));
  EXPECT_EQ(MatcherPeer::cacheSize(*m), 0u);
  EXPECT_EQ(m->Match("a").bits, 0);
  EXPECT_EQ(m->Match("b").bits, 2);
}

TEST_F(MatcherTest, CacheEntriesIdleForMoreThanTwoHoursGoAtTheHourlyCleaning) {
  auto m = New(fs_, {WithCache(true)}, clock_);
  // Without this wait the clock could advance before the cleaner's timer exists, and that hour's
  // cleaning would be missed.
  ASSERT_TRUE(clock_.BlockUntilPending(1));  // the cleaner waits for its first hour
  StringReader r("a\n");
  ASSERT_FALSE(m->Parse(r, kIgnoreFile));
  m->Match("a");
  m->Match("b");

  // Advances one hour and waits until the cleaner has cleaned and re-armed.
  auto hour = [&] {
    clock_.Advance(base::Hours(1));
    ASSERT_TRUE(clock_.BlockUntilPending(1));
  };
  hour();  // 1h: nothing idle for long
  EXPECT_TRUE(MatcherPeer::cached(*m, "a"));
  EXPECT_TRUE(MatcherPeer::cached(*m, "b"));
  m->Match("a");  // a hit refreshes the entry
  hour();         // 2h: b idle exactly two hours stays
  EXPECT_TRUE(MatcherPeer::cached(*m, "b"));
  // b, last used at 0h, has now been idle three hours and goes. a, refreshed at 1h, has been idle
  // exactly two and stays until 4h.
  hour();  // 3h
  EXPECT_FALSE(MatcherPeer::cached(*m, "b"));
  EXPECT_TRUE(MatcherPeer::cached(*m, "a"));
  hour();  // 4h
  EXPECT_EQ(MatcherPeer::cacheSize(*m), 0u);
  EXPECT_EQ(m->Match("a").bits, 2);  // the answer itself is unchanged

  m->Stop();
  m->Stop();
  EXPECT_EQ(m->Match("a").bits, 2);
}

TEST_F(MatcherTest, WithoutCacheNothingIsCachedOrScheduled) {
  auto m = New(fs_, {WithCache(false)}, clock_);
  StringReader r("a\n");
  ASSERT_FALSE(m->Parse(r, kIgnoreFile));
  EXPECT_EQ(m->Match("a").bits, 2);
  EXPECT_EQ(MatcherPeer::cacheSize(*m), 0u);
  // No timer waits on the clock, so no cleaner was started.
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(MatcherTest, StringNamesPatternsAndIdentity) {
  mustParse("/a\n!b/");
  EXPECT_THAT(m_->String(),
              MatchesRegex(R"(Matcher/\[/a /a/\*\* !b/\*\* !\*\*/b/\*\*\]@0x[0-9a-f]+)"));
}

TEST_F(MatcherTest, ConcurrentMatchesSeeOneWholePatternList) {
  auto m = New(fs_, {WithCache(true)}, clock_);
  StringReader first("x\n");
  ASSERT_FALSE(m->Parse(first, kIgnoreFile));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 3; t++) {
    matchers.emplace_back([&, t] {
      while (!done.load()) {
        // Either list ignores x; only the second ignores y.
        if (!m->ShouldIgnore("d/x")) bad++;
        // The answer for these paths changes with the list, so cache entries are made while parses
        // replace the patterns.
        m->Match(t == 0 ? "y" : "d/y");
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // From the second round on the list differs from the one before, so each parse changes the
    // hash.
    StringReader r(i % 2 == 0 ? "x\n" : "x\ny\n");
    ASSERT_FALSE(m->Parse(r, kIgnoreFile));
  }
  done = true;
  for (auto& th : matchers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tw::ignore

/*
 * Feeds ignore texts and small include trees to the parser and checks the lines it keeps, the
 * patterns they expand to, their hash and the error text. The tests share the fixture's matcher
 * m_, and a new parse replaces what the one before left there, so a failed parse shows as empty
 * lines and patterns. Patterns are compared in order, because PatternList answers with the first
 * one that matches. Paths given to write start in the folder Sync, while dir_ starts one level
 * above it and can also place files outside.
 */
#include "ignore/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/filesystem.h"
#include "ignore/fixture_test.h"

namespace tw::ignore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Also the result of hashPatterns for an empty list, as no bytes reach the digest. A text without
// patterns and a failed parse both end up here.
constexpr std::string_view kEmptyHash = "d41d8cd98f00b204e9800998ecf8427e";  // MD5 of ""

using ParseTest = IgnoreTest;

TEST_F(ParseTest, LinesExpandIntoTheirGlobs) {
  using V = std::vector<std::string>;
  struct Row {
    std::string line;
    V want;
  } rows[] = {
      {"foo", {"foo", "**/foo", "foo/**", "**/foo/**"}},
      {"a/b", {"a/b", "**/a/b", "a/b/**", "**/a/b/**"}},
      {"/foo", {"/foo", "/foo/**"}},
      {"foo/", {"foo/**", "**/foo/**"}},
      {"foo/**", {"foo/**", "**/foo/**"}},
      {"**/foo", {"**/foo", "foo", "**/foo/**", "foo/**"}},
      {"#foo", {"#foo", "**/#foo", "#foo/**", "**/#foo/**"}},
      {"(?d)*.tmp", {"(?d)*.tmp", "(?d)**/*.tmp", "(?d)*.tmp/**", "(?d)**/*.tmp/**"}},
      {"(?i)!FoO", {"(?i)!foo", "(?i)!**/foo", "(?i)!foo/**", "(?i)!**/foo/**"}},
      {"!(?i)FoO", {"(?i)!foo", "(?i)!**/foo", "(?i)!foo/**", "(?i)!**/foo/**"}},
      {"!(?d)(?i)X", {"(?d)(?i)!x", "(?d)(?i)!**/x", "(?d)(?i)!x/**", "(?d)(?i)!**/x/**"}},
      {"(?i)(?d)!X", {"(?d)(?i)!x", "(?d)(?i)!**/x", "(?d)(?i)!x/**", "(?d)(?i)!**/x/**"}},
      // A prefix that comes a second time belongs to the glob.
      {"!!a", {"!!a", "!**/!a", "!!a/**", "!**/!a/**"}},
      {"(?i)(?i)A", {"(?i)(?i)a", "(?i)**/(?i)a", "(?i)(?i)a/**", "(?i)**/(?i)a/**"}},
      {"(?d)(?d)a", {"(?d)(?d)a", "(?d)**/(?d)a", "(?d)(?d)a/**", "(?d)**/(?d)a/**"}},
      {"(?i)/ÉTÉ", {"(?i)/été", "(?i)/été/**"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(patternsOf(r.line), r.want) << "line " << r.line;
  }
}

TEST_F(ParseTest, LinesAreTrimmedAndCommentsBlanksAndRepeatsAddNothing) {
  // The bytes c2 a0 and e3 80 80 are the no-break space and the ideographic space, so trimming
  // must go beyond ASCII. The literal is split after \xa0 because a following "a" would be read as
  // one more hex digit of the escape.
  mustParse(
      "  a \r\n\tb\n\n// c\n\xc2\xa0"
      "a\xe3\x80\x80\nb");
  // Blanks, comments and repeats keep their place among the lines. The six lines here still come
  // down to two distinct globs with four patterns each.
  EXPECT_THAT(m_->Lines(), ElementsAre("a", "b", "", "// c", "a", "b"));
  EXPECT_THAT(m_->Patterns(),
              ElementsAre("a", "**/a", "a/**", "**/a/**", "b", "**/b", "b/**", "**/b/**"));

  mustParse("\n   \n// only comments\n//x\n//x\n");
  EXPECT_THAT(m_->Patterns(), IsEmpty());
  EXPECT_EQ(m_->Hash(), kEmptyHash);
  // The final "\n" ends the second "//x" and does not open a sixth, empty line.
  EXPECT_THAT(m_->Lines(), ElementsAre("", "", "// only comments", "//x", "//x"));
}

TEST_F(ParseTest, HashIsMD5OfCanonicalPatterns) {
  mustParse("/a");
  EXPECT_EQ(m_->Hash(), "4cdb4e371ca93f7f8117e45f2f2e6c9e");  // MD5 of "/a\n/a/**\n"
  // The hash covers the canonical text, so its first line is "(?d)(?i)!x" and not the text as
  // typed.
  mustParse("!(?d)(?i)X");
  EXPECT_EQ(m_->Hash(), "bac8832dd1630e853fa108036d72f2be");
  mustParse("(?i)x\n");  // another pattern list, another hash
  EXPECT_NE(m_->Hash(), "bac8832dd1630e853fa108036d72f2be");
}

TEST_F(ParseTest, AnOverlongLineEndsTheReadingWithoutAnError) {
  // The bound is 65535 bytes before the "\n", and a "\r" counts although trimming removes it:
  // 65534 and a CR just fit, 65535 and a CR do not.
  struct Row {
    size_t xs;  // length of a line of "x" between "a\n" and "\nb\n"
    bool cr;    // with a "\r" before its "\n"
    bool kept;  // the line and what follows are read
  } rows[] = {
      {65535, false, true},  {65534, true, true},   {65535, true, false},
      {65536, false, false}, {70000, false, false},
  };
  for (const Row& r : rows) {
    std::string name = std::to_string(r.xs) + (r.cr ? " and CR" : "");
    auto err = parse("a\n" + std::string(r.xs, 'x') + (r.cr ? "\r" : "") + "\nb\n");
    ASSERT_FALSE(err) << name << ": " << err.Text();
    auto lines = m_->Lines();
    if (r.kept) {
      ASSERT_EQ(lines.size(), 3u) << name;
      // Compared inside EXPECT_TRUE so that a failure prints the row's name and not two strings of
      // this length.
      EXPECT_TRUE(lines[1] == std::string(r.xs, 'x')) << name;
      EXPECT_EQ(lines[2], "b") << name;
    } else {
      // What was read before the long line stays in force; "b" after it is lost as well.
      EXPECT_THAT(lines, ElementsAre("a")) << name;
      EXPECT_THAT(m_->Patterns(), ElementsAre("a", "**/a", "a/**", "**/a/**")) << name;
    }
  }
  // The last line needs no line end, but it is bounded all the same.
  mustParse("a\n" + std::string(65535, 'y'));
  EXPECT_EQ(m_->Lines().size(), 2u);
  mustParse("a\n" + std::string(65536, 'y'));
  EXPECT_EQ(m_->Lines().size(), 1u);
}

TEST_F(ParseTest, AnInvalidGlobFailsTheParseAndLeavesNothing) {
  // Gives the matcher a pattern first, so that the empty results below show the old state was
  // dropped too.
  mustParse("keep");
  struct Row {
    std::string text;
    // The quoted text is the pattern without its prefixes, lower-cased under "(?i)", which turns
    // [Z-A] into [z-a]; an anchoring "/" stays.
    std::string err;
  } rows[] = {
      {"ok\n[", "invalid pattern \"[\" in ignore file (unclosed character class)"},
      {"/a{b", "invalid pattern \"/a{b\" in ignore file (unclosed {)"},
      {"!(?i)[Z-A]", "invalid pattern \"[z-a]\" in ignore file (invalid character range)"},
  };
  for (const Row& r : rows) {
    auto err = parse(r.text);
    EXPECT_EQ(err.Text(), r.err) << r.text;
    EXPECT_THAT(m_->Lines(), IsEmpty()) << r.text;
    EXPECT_THAT(m_->Patterns(), IsEmpty()) << r.text;
    EXPECT_EQ(m_->Hash(), kEmptyHash) << r.text;
  }
}

// Paths start from the directory of the file that holds the directive, so "sibling" in sub/deeper
// means sub/sibling. A leading "/" does not change that: "/abs" is .tarnwick/abs. Included
// patterns stand at the place of the directive, which matters as the first match wins.
TEST_F(ParseTest, IncludesResolveAgainstTheIncludingFile) {
  write(".tarnwick/more", "y\n#include sub/deeper\n");
  write(".tarnwick/sub/deeper", "#include\tsibling\n");
  write(".tarnwick/sub/sibling", "!z\n");
  write(".tarnwick/abs", "w\n");
  write("top", "/t\n");
  mustParse("a\n#include more\n#include /abs\n#include   ../top  \nb");
  EXPECT_THAT(m_->Patterns(),
              ElementsAre("a", "**/a", "a/**", "**/a/**", "y", "**/y", "y/**", "**/y/**", "!z",
                          "!**/z", "!z/**", "!**/z/**", "w", "**/w", "w/**", "**/w/**", "/t",
                          "/t/**", "b", "**/b", "b/**", "**/b/**"));
  // The included files' lines are not the matcher's lines.
  EXPECT_THAT(m_->Lines(),
              ElementsAre("a", "#include more", "#include /abs", "#include   ../top", "b"));
}

TEST_F(ParseTest, IncludeFailuresFailTheWholeParse) {
  write(".tarnwick/a", "x\n");
  write(".tarnwick/bad", "ok\n{\n");
  write(".tarnwick/nested", "#include missing\n");
  dir_.Write("outside", "o\n");
  // Shares its first letters with the folder Sync, so comparing paths as plain strings would
  // wrongly take it for a file inside.
  dir_.Write("Sync2/inc", "s\n");
  struct Row {
    std::string text;
    std::string err;
  } rows[] = {
      {"#include missing", "failed to load include file .tarnwick/missing: "},
      {"#include nested",
       "failed to load include file .tarnwick/nested: failed to load include file "
       ".tarnwick/missing: "},
      {"#include bad",
       "failed to load include file .tarnwick/bad: invalid pattern \"{\" in ignore file "
       "(unclosed {)"},
      {"#include a\n#include ./a",
       "failed to load include file .tarnwick/a: multiple include of ignore file \".tarnwick/a\""},
      {"#include ../../outside",
       "failed to load include file ../outside: include file outside the folder"},
      {"#include ../../Sync2/inc",
       "failed to load include file ../Sync2/inc: include file outside the folder"},
      {"#include ..", "failed to load include file .: include file outside the folder"},
      {"#include", "invalid include line \"#include\": no file name"},
      {"#includea", "invalid include line \"#includea\": no file name"},
  };
  for (const Row& r : rows) {
    // The valid lines around the directive show that neither earlier nor later patterns survive
    // the failure.
    auto err = parse("p\n" + r.text + "\nq");
    ASSERT_TRUE(err) << r.text;
    // Only the start is compared, as the text for a missing file goes on with the file system's
    // own message.
    EXPECT_TRUE(err.Text().starts_with(r.err)) << r.text << " gave " << err.Text();
    EXPECT_THAT(m_->Patterns(), IsEmpty()) << r.text;
    EXPECT_THAT(m_->Lines(), IsEmpty()) << r.text;
  }
  // The cause must stay recognisable through the added "failed to load" text, for callers that
  // test the kind of error.
  auto missing = parse("#include missing");
  EXPECT_TRUE(fs::IsNotExist(missing)) << missing.Text();
  EXPECT_TRUE(base::Is(parse("#include ../../outside"), ErrIncludeOutsideFolder));
}

TEST_F(ParseTest, IncludesNestedPastTheBoundFailTheParse) {
  // The ignore file includes c1, which includes c2, and so on to cN.
  auto chain = [&](int n) {
    // Longer chains overwrite the files of shorter ones, so the former last file becomes a link to
    // the next.
    for (int i = 1; i < n; i++) {
      write(".tarnwick/c" + std::to_string(i), "#include c" + std::to_string(i + 1) + "\n");
    }
    write(".tarnwick/c" + std::to_string(n), "innermost\n");
    return parse("#include c1\n");
  };
  // The bound counts included files without the top one: kMaxIncludeDepth of them parse, one more
  // fails.
  struct Row {
    int files;
    bool parses;
  } rows[] = {{kMaxIncludeDepth, true}, {kMaxIncludeDepth + 1, false}, {2000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.files);
    auto err = chain(r.files);
    if (r.parses) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_THAT(m_->Patterns(), ::testing::Contains("innermost"));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::HasSubstr("include files nested deeper than"));
    EXPECT_THAT(m_->Patterns(), IsEmpty());
  }
}

TEST_F(ParseTest, IncludeCyclesEndWithoutAnError) {
  // The top-level file, reached again through b, adds only its lines not yet
  // handled, at the place of that include.
  write(".tarnwick/ignoreList", "#include b\nx\n");
  write(".tarnwick/b", "#include ignoreList\ny\n");
  // b leads back to this file, where "#include b" is already handled but "x" is not, so x is added
  // before b's own y. Back at the top, "x" is a repeat.
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_THAT(m_->Patterns(),
              ElementsAre("x", "**/x", "x/**", "**/x/**", "y", "**/y", "y/**", "**/y/**"));
  EXPECT_THAT(m_->Lines(), ElementsAre("#include b", "x"));

  // A repeated directive line is a repeated line, not a second include.
  mustParse("#include b\n#include b\n");
  EXPECT_EQ(m_->Patterns().size(), 8u);
}

// The record of included files must start afresh with each parse, or the second one would fail as
// a multiple include.
TEST_F(ParseTest, ParsingTheSameIncludingTextTwiceGivesTheSameResult) {
  write(".tarnwick/inc", "i\n");
  mustParse("#include inc\n");
  auto first = m_->Patterns();
  mustParse("#include inc\n");
  EXPECT_EQ(m_->Patterns(), first);
  EXPECT_EQ(first.size(), 4u);
}

TEST_F(ParseTest, WrittenLinesReadBackTrimmed) {
  // Makes the directory exist, since WriteIgnores does not create it.
  write(".tarnwick/.keep", "");
  std::vector<std::string> lines = {"  a  ", "", "// c", "!b", "(?i)C"};
  auto err = WriteIgnores(fs_, kIgnoreFile, lines);
  ASSERT_FALSE(err) << err.Text();
  // A fixed time, so that the 2000 set after the second write is sure to differ.
  setModTime(kIgnoreFile, 1000);
  EXPECT_EQ(dir_.Read("Sync/.tarnwick/ignoreList"), "  a  \n\n// c\n!b\n(?i)C\n");
  ASSERT_FALSE(m_->Load(kIgnoreFile));
  EXPECT_THAT(m_->Lines(), ElementsAre("a", "", "// c", "!b", "(?i)C"));

  // Any lines are written, also ones that do not parse.
  ASSERT_FALSE(WriteIgnores(fs_, kIgnoreFile, {"["}));
  setModTime(kIgnoreFile, 2000);  // file times may be coarser than two writes
  EXPECT_TRUE(m_->Load(kIgnoreFile));
}

TEST_F(ParseTest, WritingIntoAMissingDirectoryFails) {
  auto err = WriteIgnores(fs_, "nodir/ignoreList", {"a"});
  EXPECT_TRUE(fs::IsNotExist(err)) << err.Text();
  EXPECT_FALSE(dir_.Exists("Sync/nodir"));
}

}  // namespace
}  // namespace tw::ignore

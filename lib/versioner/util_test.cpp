/*
 * Checks tag insertion, extraction and removal, the local-time tag format, and decimal parsing,
 * mostly with tables of inputs and expected results. Two further tests tie insertion and removal
 * together in both directions, so a change to one that the other does not follow shows up even
 * where no table row covers it. Nothing here touches the disk.
 */
#include "versioner/util.h"

#include <gtest/gtest.h>

#include <limits>

#include "versioner/internal.h"

namespace tw::versioner {
namespace {

constexpr std::string_view T = "20240131-235959";

TEST(TagFilename, InsertsTheTagBeforeTheLastExtension) {
  struct Case {
    std::string path, want;
  };
  // Only the last extension moves behind the tag, so "archive.tar.gz" keeps ".tar" in front. A dot
  // in "dot.dir" does not count, a leading dot makes the whole name an extension, and "name." has
  // an extension of just the dot.
  const Case cases[] = {
      {"dir/report.pdf", "dir/report~20240131-235959.pdf"},
      {"README", "README~20240131-235959"},
      {"a/b/archive.tar.gz", "a/b/archive.tar~20240131-235959.gz"},
      {".bashrc", "~20240131-235959.bashrc"},
      {"dir/.bashrc", "dir/~20240131-235959.bashrc"},
      {"dot.dir/plain", "dot.dir/plain~20240131-235959"},
      {"name.", "name~20240131-235959."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TagFilename(c.path, T), c.want) << c.path;
  }
}

TEST(ExtractTag, FindsTheTextAfterTheLastTilde) {
  struct Case {
    std::string path, want;
  };
  // An empty tag, two extensions after the tilde, or a tag found only in a directory's name all
  // give "". With several tildes the last usable one counts, so "a~b" keeps its own.
  const Case cases[] = {
      {"dir/report~20240131-235959.pdf", "20240131-235959"},
      {"README~20240131-235959", "20240131-235959"},
      {"~20240131-235959.bashrc", "20240131-235959"},
      {"dir/report.pdf~20240131-235959", "20240131-235959"},  // older form
      {"a~b~20240131-235959.pdf", "20240131-235959"},
      {"dir/report.pdf", ""},
      {"report~.pdf", ""},
      {"a~b.c.d", ""},  // two extensions after the tilde
      {"a~b~", ""},
      {"a~20000101-000000.d/notes", ""},  // the tag is in a directory's name
      {"a~x/b~20240131-235959.pdf", "20240131-235959"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractTag(c.path), c.want) << c.path;
  }
}

TEST(UntagFilename, SplitsTaggedNamesOnly) {
  struct Case {
    std::string path, name, tag;
  };
  // A tag-like directory is left untouched while the file below it loses its own tag. The older
  // form yields nothing here although ExtractTag reads its tag, because the split would not know
  // where the extension ends.
  const Case cases[] = {
      {"dir/report~20240131-235959.pdf", "dir/report.pdf", "20240131-235959"},
      {"README~20240131-235959", "README", "20240131-235959"},
      {"~20240131-235959.bashrc", ".bashrc", "20240131-235959"},
      {"a.b/c~20240131-235959", "a.b/c", "20240131-235959"},
      {"dir/report.pdf~20240131-235959", "", ""},  // older form
      {"dir/report.pdf", "", ""},
      {"a~20000101-000000.d/notes", "", ""},
      {"a~20000101-000000/notes", "", ""},
      {"d~20000101-000000/r~20240131-235959.pdf", "d~20000101-000000/r.pdf", "20240131-235959"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [name, tag] = UntagFilename(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(tag, c.tag) << c.path;
  }
}

TEST(UntagFilename, UndoesTagFilename) {
  for (std::string path : {"dir/report.pdf", "README", "x/.bashrc", "a/b/archive.tar.gz"}) {
    auto [name, tag] = UntagFilename(TagFilename(path, T));
    EXPECT_EQ(name, path);
    EXPECT_EQ(tag, T);
  }
}

TEST(UntagFilename, TaggingWhatItSplitsGivesThePathBack) {
  // These are literal names in which T is a plain letter, not the constant above. In "a~T.~" the
  // last tilde has nothing after it, so the tag is T and the extension ".~"; the split gives
  // "a.~", and tagging that restores the path. The newline case checks that a line break inside a
  // name does not end the match early.
  for (std::string path :
       {"dir/report~T.pdf", "~T.bashrc", "a~b~T", "a~T.~", "a~T.x~", "x.y~T/z.w", "x~T/y",
        "x~T.d/y.z", "a~T/b~U.c", "/~T", "a/~T.", "a~T.b/", "\n~T\n.x"}) {
    auto [name, tag] = UntagFilename(path);
    // Paths that cannot be split have nothing to put back together.
    if (tag.empty()) continue;
    EXPECT_EQ(TagFilename(name, tag), path) << path;
  }
}

TEST(Tag, IsTheLocalTimeInFifteenCharacters) {
  // One nanosecond short of the next second: the tag must drop the fraction, not round it up to
  // midnight.
  base::Time t = base::Time::Date(2024, 1, 31, 23, 59, 59, 999999999, base::Zone::Local());
  EXPECT_EQ(tagOf(t), "20240131-235959");
  EXPECT_EQ(tagOf(t.UTC()), "20240131-235959");  // shown in local time whatever its zone
  auto back = base::ParseTime(TimeFormat, tagOf(t), base::Zone::Local());
  ASSERT_TRUE(back);
  // Compared in whole seconds, since the tag does not carry the fraction.
  EXPECT_EQ(back->UnixSec(), t.UnixSec());
}

TEST(ParseDecimal, AcceptsSignedDigitsWithinRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The limits are those of a 32-bit signed integer and are inclusive. 2147483648 parses as a
  // 64-bit number and is rejected by the range check alone, whereas "5x" and " 5" fail because the
  // text is not purely a number.
  const Case cases[] = {
      {"5", 5},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"", {}},
      {"abc", {}},
      {"5x", {}},
      {" 5", {}},
      {"5 ", {}},
      {"+-5", {}},
      {"1.5", {}},
      {"0x10", {}},
      {"2147483647", 2147483647},
      {"2147483648", {}},
      {"-2147483648", -2147483648},
      {"-2147483649", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.text, std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max()),
              c.want)
        << c.text;
  }
}

}  // namespace
}  // namespace tw::versioner

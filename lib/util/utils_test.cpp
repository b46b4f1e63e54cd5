/*
 * Exercises the tag-driven filling and copying of record fields, then the text helpers, then the
 * repeated file read. Options brings a whole field table, while the small records get tables built
 * inside the tests, so that one tag text can vary from case to case. Calls that are bugs by
 * contract run as death tests matched on their message. The repeated read is driven through the
 * internal seam by a scripted file that counts its reads, and once against a real file.
 */
#include "util/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "util/utils_internal.h"

namespace tw::util {
namespace {

using ::testing::ElementsAre;

// A value with a unit that takes its default through the ParseDefault hook.
struct Size {
  double Value = 0;
  std::string Unit;
  bool operator==(const Size&) const = default;
  // Splits at the first blank, so "1 %" gives 1 and "%". The part before it must start with a
  // number, because std::stod throws otherwise. Text without a blank takes the error path, which
  // SetDefaults treats as a bug.
  static base::Result<Size> ParseDefault(std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return base::Fail(base::NewError("no unit"));
    return Size{std::stod(std::string(text.substr(0, blank))), std::string(text.substr(blank + 1))};
  }
};

// The starting values differ from the tagged defaults, so a field that was written can be told
// from one that was passed over: Shout starts true because its default "True" must turn it false.
struct Options {
  std::string Address = "old";
  std::string Kept = "kept";
  int Port = 1;
  int Offset = 1;
  double Ratio = 0;
  bool Enabled = false;
  bool Shout = true;
  List<std::string> Listen;
  List<std::string> Servers;
  List<std::string> Extra;
  Size MinFree;
  int Live = 0;
  bool operator==(const Options&) const = default;
  static const Schema& Describe();
};

const Schema& Options::Describe() {
  // Static, because the schema refers to this table and is itself returned by reference. Kept has
  // an empty default and Extra none at all; Live is marked "false", which a predicate can tell
  // from the empty value of an unmarked field.
  static constexpr Field kFields[] = {
      Field::Of<&Options::Address>("Address", {.def = "127.0.0.1:8886", .restart = "true"}),
      Field::Of<&Options::Kept>("Kept", {.def = ""}),
      Field::Of<&Options::Port>("Port", {.def = "22027", .restart = "true"}),
      Field::Of<&Options::Offset>("Offset", {.def = "-5"}),
      Field::Of<&Options::Ratio>("Ratio", {.def = "2.5"}),
      Field::Of<&Options::Enabled>("Enabled", {.def = "true"}),
      Field::Of<&Options::Shout>("Shout", {.def = "True"}),
      Field::Of<&Options::Listen>("Listen", {.def = "default, relay"}),
      Field::Of<&Options::Servers>("Servers", {.def = ",a, ,b"}),
      Field::Of<&Options::Extra>("Extra", {.restart = "true"}),
      Field::Of<&Options::MinFree>("MinFree", {.def = "1 %"}),
      Field::Of<&Options::Live>("Live", {.restart = "false"}),
  };
  static constexpr Schema kSchema{"Options", kFields};
  return kSchema;
}

TEST(SetDefaults, GivesEveryDeclaredFieldItsDefault) {
  Options o;
  // Set beforehand to show that a list with a default tag is not overwritten here, unlike Address.
  o.Listen = std::vector<std::string>{"x"};
  // An Error tests true when it holds a failure, so false means success.
  ASSERT_FALSE(SetDefaults(o));
  EXPECT_EQ(o.Address, "127.0.0.1:8886");  // replaced, whatever it held
  EXPECT_EQ(o.Kept, "kept");               // empty default: left alone
  EXPECT_EQ(o.Port, 22027);
  EXPECT_EQ(o.Offset, -5);
  EXPECT_EQ(o.Ratio, 2.5);
  EXPECT_TRUE(o.Enabled);
  EXPECT_FALSE(o.Shout);                     // only "true" is true
  EXPECT_THAT(*o.Listen, ElementsAre("x"));  // lists are FillNilSlices' job
  EXPECT_FALSE(o.Servers.has_value());
  EXPECT_EQ(o.MinFree, (Size{1, "%"}));
}

struct IntBox {
  int V = 7;
};
struct FloatBox {
  double V = 7;
};

// The integer cases straddle the 32-bit limit: 2147483647 fits and 2147483648 is out of range, as
// is a number too long for 64 bits. One leading sign is accepted, but "+-1" and a leading blank
// are syntax errors.
TEST(SetDefaults, ParsesNumbersAndReturnsTheirErrors) {
  struct Case {
    const char* def;
    bool ok;
    int64_t want;  // or the error text
    const char* err;
  } cases[] = {
      {"12", true, 12, ""},
      {"+12", true, 12, ""},
      {"-12", true, -12, ""},
      {"2147483647", true, 2147483647, ""},
      {"x", false, 0, "default of Box.V: parsing \"x\": invalid syntax"},
      {"1.5", false, 0, "default of Box.V: parsing \"1.5\": invalid syntax"},
      {" 1", false, 0, "default of Box.V: parsing \" 1\": invalid syntax"},
      {"+-1", false, 0, "default of Box.V: parsing \"+-1\": invalid syntax"},
      {"2147483648", false, 0, "default of Box.V: parsing \"2147483648\": value out of range"},
      {"99999999999999999999", false, 0,
       "default of Box.V: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // The schema views this field through a span, so the field has to outlive it.
    const Field f = Field::Of<&IntBox::V>("V", {.def = c.def});
    const Schema s{"Box", std::span(&f, 1)};
    IntBox b;
    base::Error err = SetDefaults(s, &b);
    if (c.ok) {
      EXPECT_FALSE(err) << c.def << ": " << err.Text();
      EXPECT_EQ(b.V, c.want) << c.def;
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.def;
      // A number that fails to parse leaves the field at its starting 7.
      EXPECT_EQ(b.V, 7) << c.def;
    }
  }
  // The empty text succeeds and leaves 7, since an empty tag means no default rather than a bad
  // number. "1,5" fails because the decimal sign is a point, and "1e999" because it exceeds the
  // range of a double.
  struct FloatCase {
    const char* def;
    bool ok;
    double want;
  } floats[] = {{"2.5", true, 2.5}, {"+1e3", true, 1000}, {"-0.25", true, -0.25},
                {"1,5", false, 0},  {"", true, 7},        {"1e999", false, 0}};
  for (const auto& c : floats) {
    const Field f = Field::Of<&FloatBox::V>("V", {.def = c.def});
    const Schema s{"Box", std::span(&f, 1)};
    FloatBox b;
    base::Error err = SetDefaults(s, &b);
    EXPECT_EQ(!err, c.ok) << c.def;
    if (c.ok) {
      EXPECT_EQ(b.V, c.want) << c.def;
    }
  }
}

// A number between two texts, so that a failure at B shows what happens on both sides of it.
struct Three {
  std::string A;
  int B = 0;
  std::string C;
};

TEST(SetDefaults, StopsAtTheFirstBadNumber) {
  const Field fields[] = {
      Field::Of<&Three::A>("A", {.def = "a"}),
      Field::Of<&Three::B>("B", {.def = "nope"}),
      Field::Of<&Three::C>("C", {.def = "c"}),
  };
  const Schema s{"Three", fields};
  Three t;
  // A is set before B fails and keeps its default; C comes later in the table and is never
  // reached.
  EXPECT_TRUE(SetDefaults(s, &t));
  EXPECT_EQ(t.A, "a");
  EXPECT_EQ(t.C, "");
}

// Wide is a 64-bit integer and Numbers a list of ints, neither of which has a default rule. Bad
// has a hook, but is given text that the hook rejects.
struct Odd {
  int64_t Wide = 0;
  List<int> Numbers;
  Size Bad;
};

// EXPECT_DEATH runs its statement in a child process, so o can serve all three checks.
TEST(SetDefaultsDeathTest, TypesWithoutADefaultRuleAreABug) {
  Odd o;
  const Field wide = Field::Of<&Odd::Wide>("Wide", {.def = "1"});
  EXPECT_DEATH(SetDefaults(Schema{"Odd", std::span(&wide, 1)}, &o),
               "bug: no default rule for the type of Odd.Wide");
  const Field numbers = Field::Of<&Odd::Numbers>("Numbers", {.def = "1,2"});
  EXPECT_DEATH(SetDefaults(Schema{"Odd", std::span(&numbers, 1)}, &o),
               "bug: no default rule for the type of Odd.Numbers");
  const Field bad = Field::Of<&Odd::Bad>("Bad", {.def = "nounit"});
  EXPECT_DEATH(SetDefaults(Schema{"Odd", std::span(&bad, 1)}, &o),
               "bug: default of Odd.Bad: no unit");
}

TEST(FillNilSlices, FillsOnlyAbsentListsWithTheSplitDefault) {
  Options o;
  // An empty list that is present counts as a choice and must survive, although Servers has a
  // default.
  o.Servers = std::vector<std::string>{};  // present and empty
  FillNilSlices(o);
  ASSERT_TRUE(o.Listen.has_value());
  EXPECT_THAT(*o.Listen, ElementsAre("default", "relay"));
  EXPECT_TRUE(o.Servers->empty());
  EXPECT_FALSE(o.Extra.has_value());  // no default

  // A fresh record, where Servers is absent. Its default ",a, ,b" splits into "", "a", " " and
  // "b", and trimming turns the third piece into a second empty one.
  Options p;
  FillNilSlices(p);
  EXPECT_THAT(*p.Servers, ElementsAre("", "a", "", "b"));  // empty pieces stay
}

TEST(CopyMatchingTag, CopiesTheFieldsWhoseTagMatches) {
  Options a;
  a.Address = "a";
  a.Port = 5;
  a.Extra = std::vector<std::string>{"e"};
  a.Live = 9;
  a.Ratio = 3;

  // Keep only the restart-marked fields, as the restart subsets do.
  Options subset = a;
  // Holds the starting values of Options, not zeros throughout: Kept is "kept" here, which is why
  // the subset still has it after the copy.
  const Options zero;
  // The predicate also accepts the empty value of unmarked fields. Ratio (unmarked) and Live
  // ("false") are therefore reset from 3 and 9 to 0, while Address, Port and Extra keep what a
  // held.
  CopyMatchingTag(zero, subset, "restart", [](std::string_view v) { return v != "true"; });
  EXPECT_EQ(subset.Address, "a");
  EXPECT_EQ(subset.Port, 5);
  EXPECT_THAT(*subset.Extra, ElementsAre("e"));
  EXPECT_EQ(subset.Live, 0);
  EXPECT_EQ(subset.Ratio, 0);
  EXPECT_EQ(subset.Kept, "kept");

  // Fields whose mark is "false" (those that apply live).
  Options live;
  // Unmarked fields yield an empty value, not "false", so Live alone is copied and Address stays
  // "old".
  CopyMatchingTag(a, live, "restart", [](std::string_view v) { return v == "false"; });
  EXPECT_EQ(live.Live, 9);
  EXPECT_EQ(live.Address, "old");

  // The copy owns its list.
  a.Extra->push_back("f");
  // The list in a now has two entries; the subset's list was copied earlier and still has one.
  EXPECT_EQ(subset.Extra->size(), 1u);
}

TEST(CopyMatchingTagDeathTest, RecordsOfDifferentTypesAreABug) {
  Options o;
  IntBox b;
  const Field f = Field::Of<&IntBox::V>("V");
  // The names given to the two schemas are the ones the message reports.
  const Schema box{"IntBox", std::span(&f, 1)};
  EXPECT_DEATH(CopyMatchingTag(Options::Describe(), &o, box, &b, "restart",
                               [](std::string_view) { return true; }),
               "bug: non equal types: Options != IntBox");
}

TEST(UniqueStrings, TrimsBlanksDedupesAndSorts) {
  // " b" and "b " become equal once trimmed, so they count as one text.
  EXPECT_THAT(UniqueStrings({" b", "a", "b "}), ElementsAre("a", "b"));
  EXPECT_TRUE(UniqueStrings({}).empty());
  // Only blanks are trimmed, not tabs.
  EXPECT_THAT(UniqueStrings({"a\t", " a ", "B"}), ElementsAre("B", "a", "a\t"));
}

TEST(StringIndexes, TrimsBlanksAndTabs) {
  auto set = StringIndexes({" a\t", "b", "a"});
  EXPECT_THAT(set, ElementsAre("a", "b"));
  // The set's transparent comparison allows a lookup by string_view without building a string.
  EXPECT_TRUE(set.contains(std::string_view("a")));
}

TEST(StringIndexOf, FindsTheFirstExactMatch) {
  const std::vector<std::string> ss{"a", "b", "a"};
  EXPECT_EQ(StringIndexOf(ss, "a"), 0);
  EXPECT_EQ(StringIndexOf(ss, "b"), 1);
  // Neither side is trimmed, in contrast to the two helpers above.
  EXPECT_EQ(StringIndexOf(ss, " a"), -1);
  EXPECT_EQ(StringIndexOf({}, "a"), -1);
}

TEST(Address, EscapesWhatAHostMayNotHold) {
  // Brackets and colons stay, as IPv6 hosts and ports need them. The "%" of a zone becomes "%25",
  // delimiters such as "/" and "@" are escaped so they cannot end the host early, and a two-byte
  // UTF-8 character gives two escapes.
  struct Case {
    const char* scheme;
    const char* host;
    const char* want;
  } cases[] = {
      {"tcp", "0.0.0.0:22330", "tcp://0.0.0.0:22330"},
      {"tcp", "[::]:22330", "tcp://[::]:22330"},
      {"tcp6", "[fe80::1%eth0]:22330", "tcp6://[fe80::1%25eth0]:22330"},
      {"relay", "a b/c?d#e@f", "relay://a%20b%2Fc%3Fd%23e%40f"},
      {"dynamic+https", "relays.example.org", "dynamic+https://relays.example.org"},
      {"tcp", "h\xC3\xA9", "tcp://h%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Address(c.scheme, c.host), c.want) << c.host;
}

// A file whose content is whatever the test says for each read.
struct FakeFile {
  std::vector<std::string> contents;  // the last one repeats
  base::Error failAt = {};
  size_t failRead = SIZE_MAX;
  size_t reads = 0;
  // The reader captures this object by pointer, so the FakeFile must outlive it; in return the
  // test can look at the count afterwards.
  internal::FileReader Reader() {
    return [this](const std::string&) -> base::Result<std::string> {
      // Counted before the failure check, so a failing read is included.
      size_t i = reads++;
      if (i == failRead) return base::Fail(failAt);
      // Needs at least one content, since size() - 1 would wrap around on an empty vector. With
      // just "same", reads 0 and 1 both return it.
      return contents[std::min(i, contents.size() - 1)];
    };
  }
};

// Three attempts on changing content make 1 + 3 = 4 reads. Zero attempts leave one read with
// nothing to compare it to, which fails. With "1", "2", "2" the third read agrees with the second
// and ends the loop, though five attempts were allowed.
TEST(ConsistentRead, CountsAttemptsAfterTheFirstRead) {
  struct Case {
    std::vector<std::string> contents;
    int attempts;
    bool ok;
    size_t reads;
  } cases[] = {
      {{"1", "2", "3", "4", "5", "6"}, 3, false, 4},
      {{"1", "2"}, 0, false, 1},
      {{"1", "2", "2"}, 5, true, 3},
      {{"same"}, 1, true, 2},
      {{"1", "2", "3"}, 1, false, 2},
  };
  for (const auto& c : cases) {
    FakeFile f{c.contents};
    auto got = internal::ConsistentRead("/proc/mounts", c.attempts, f.Reader());
    EXPECT_EQ(f.reads, c.reads) << c.attempts;
    ASSERT_EQ(got.has_value(), c.ok) << c.attempts;
    if (c.ok) {
      // In the cases that succeed, the agreed content is the last one listed.
      EXPECT_EQ(*got, c.contents.back());
    } else {
      EXPECT_EQ(got.error().Text(), "could not get consistent content of /proc/mounts after " +
                                        std::to_string(c.attempts) + " attempts");
    }
  }
}

TEST(ConsistentRead, ReturnsAReadError) {
  const base::Error boom = base::NewError("boom");
  // Read 0 succeeds and read 1 fails. The error comes back at once, with two reads made and the
  // remaining attempts unused.
  FakeFile f{{"1", "2"}, boom, 1};
  auto got = internal::ConsistentRead("p", 3, f.Reader());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), boom));
  EXPECT_EQ(f.reads, 2u);
}

TEST(ConsistentRead, ReadsARealFile) {
  // The process id keeps test processes running at the same time off each other's file.
  std::string path = testing::TempDir() + "consistent-" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "line one\nline two\n";
  auto got = ConsistentRead(path, 2);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "line one\nline two\n");
  ::unlink(path.c_str());

  // The file has just been unlinked, so the same path now gives the error of the first read.
  auto missing = ConsistentRead(path, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace tw::util

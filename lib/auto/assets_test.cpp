/*
 * Checks the asset pipeline from both ends: the tables linked into the test binary, and tables
 * built at run time from a small tree of files. The embedded tests read maps through Copy or
 * Assets and compare unpacked members with the source files on disk, so those files must be
 * present when the tests run. The Generator tests write their own tree, set its modification times
 * and call BuildTable directly. Both groups share expectMember, which checks the raw gzip header
 * before unpacking with Gunzip.
 */
#include "auto/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "auto/assetgen.h"
#include "auto/table.h"
#include "base/file_testing.h"
#include "fs/testing.h"

namespace tw::auto_ {
namespace internal {
// The table the test build embeds from testdata/themes.
const EmbeddedTable& testFiles();
}  // namespace internal

namespace {

// Falls back to a path relative to the working directory when TW_TESTDATA is unset.
std::string testdata(std::string_view rel) {
  const char* d = std::getenv("TW_TESTDATA");
  return std::string(d ? d : "testdata") + "/" + std::string(rel);
}

using base::testing::readFile;

// The fatal assertion needs a function returning void and leaves only this helper, so a caller
// carries on after a failure.
void setMtime(const std::string& path, int64_t sec) {
  struct utimbuf t {
    static_cast<time_t>(sec), static_cast<time_t>(sec)
  };
  ASSERT_EQ(::utime(path.c_str(), &t), 0) << path;
}

// The header of a member as the table stores it: magic, deflate, no flags
// (so no name or comment), time 0, OS byte 255.
void expectMember(const std::string& key, const std::string& gz, const std::string& plain) {
  SCOPED_TRACE(key);
  // A gzip member has at least a 10-byte header and an 8-byte trailer (CRC-32, then length); the
  // fatal check keeps the indexing below within bounds.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);
  EXPECT_EQ(gz[3], 0) << "no name, comment or extra field";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "time 0";
  EXPECT_EQ(static_cast<uint8_t>(gz[9]), 255);
  // Header checks alone would pass a corrupt body; unpacking also verifies the CRC and length in
  // the trailer.
  auto back = Gunzip(gz);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, plain);
}

TEST(EmbeddedTable, HoldsEveryThemeFileAsOneMember) {
  const AssetMap m = internal::Copy(internal::testFiles());
  std::vector<std::string> keys;
  for (const auto& [k, _] : m) keys.push_back(k);
  // AssetMap is ordered, so the whole key list can be compared at once, and a file too many fails
  // as surely as one missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"default/assets/a.js", "default/index.html",
                                            "default/view副本.html", "icons/favicon.png"}));
  for (const auto& [k, gz] : m) {
    const auto slash = k.find('/');
    expectMember(k, gz, readFile(testdata("themes/" + k.substr(0, slash) + k.substr(slash))));
  }
}

TEST(EmbeddedTable, CallsShareNoStorage) {
  AssetMap a = Assets();
  AssetMap b = Assets();
  ASSERT_TRUE(a.contains("default/index.html"));
  EXPECT_NE(a["default/index.html"].data(), b["default/index.html"].data());
  // Byte 10 is the first after the fixed header. Changing it in one map must show neither in the
  // other map nor in a fresh call.
  a["default/index.html"][10] ^= 1;
  EXPECT_EQ(Assets()["default/index.html"], b["default/index.html"]);
}

// A key need not mirror its source path: the samples are a file under its own theme path, an icon
// whose source lies inside the default tree, and a font from node_modules.
TEST(EmbeddedTable, ProgramTableHoldsTheBrowserApplication) {
  const AssetMap m = Assets();
  const std::string gui = testdata("../../../gui/");
  for (const auto& [key, file] : std::vector<std::pair<std::string, std::string>>{
           {"default/index.html", "default/index.html"},
           {"icons/favicon-sync.png", "default/assets/favicons/favicon-sync.png"},
           {"default/vendor/fonts/bootstrap-icons.woff2",
            "node_modules/bootstrap-icons/font/fonts/bootstrap-icons.woff2"}}) {
    ASSERT_TRUE(m.contains(key)) << key;
    auto got = Gunzip(m.at(key));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, readFile(gui + file)) << key;
  }
  // Scripts joined by "??" end in a line feed, their source-map comment gone.
  auto js = Gunzip(m.at("default/vendor/bootstrap.bundle.min.js"));
  ASSERT_TRUE(js);
  EXPECT_TRUE(js->ends_with("\n"));
  EXPECT_EQ(js->find("sourceMappingURL"), std::string::npos);
  EXPECT_GT(GenerationTime().UnixSec(), 0);
}

TEST(Gunzip, RefusesDamagedData) {
  std::string gz = gen::GzipMember("some text to pack");
  // Cutting 5 bytes off the 8-byte trailer leaves 3 of the CRC's 4 bytes, so the data is complete
  // but inflate never reaches the end of the stream.
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() - 5)));
  // The CRC takes the 8th to the 5th byte from the end, so the 6th from the end lies within it.
  gz[gz.size() - 6] ^= 0x55;  // the CRC no longer matches
  EXPECT_FALSE(Gunzip(gz));
  EXPECT_FALSE(Gunzip("plain text"));
}

// Two themes with three files, one of them with a non-ASCII name. googletest constructs the
// fixture anew for each test, so files that one test adds are not part of another's setup.
class Generator : public ::testing::Test {
 protected:
  Generator() {
    dir_.Write("default/index.html", "<html></html>");
    dir_.Write("default/lang/页面.json", "{}");
    dir_.Write("other/x.css", "a{}");
    // Times are set after the writes, which would otherwise leave the current time. The newest
    // file is in the first theme, so a generator that kept the time of the last theme read would
    // give 1400000000 and fail.
    setMtime(dir_ / "default/index.html", 1500000000);
    setMtime(dir_ / "default/lang/页面.json", 1600000000);
    setMtime(dir_ / "other/x.css", 1400000000);
  }
  std::vector<gen::ThemeInput> themes() const {
    return {{"default", dir_ / "default"}, {"other", dir_ / "other"}};
  }
  fs::testutil::TempDir dir_;
};

TEST_F(Generator, KeysAreThemeAndPathEachMemberUnpackingToItsSource) {
  auto t = gen::BuildTable(themes(), std::nullopt);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->files.size(), 3u);
  EXPECT_EQ(t->files[0].first, "default/index.html");
  EXPECT_EQ(t->files[1].first, "default/lang/页面.json");
  EXPECT_EQ(t->files[2].first, "other/x.css");
  // Each theme here is named after its directory, so a key is also the path of its source below
  // dir_.
  for (const auto& [k, gz] : t->files) expectMember(k, gz, readFile(dir_ / k));
}

TEST_F(Generator, GenerationTimeIsTheEpochGivenElseTheNewestSource) {
  auto t = gen::BuildTable(themes(), std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->generationTime, 1600000000);
  // The epoch wins even though every source is newer than 1234.
  auto fixed = gen::BuildTable(themes(), 1234);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->generationTime, 1234);

  // Unset and empty both give nullopt, not 0, which would be a valid epoch. The refused values
  // each fail differently: "-1" parses but is negative, "12x" leaves a character unread, and the
  // last overflows int64_t.
  struct {
    const char* value;
    bool ok;
    std::optional<int64_t> want;
  } cases[] = {{nullptr, true, {}}, {"", true, {}},     {"1526809672", true, 1526809672},
               {"-1", false, {}},   {"12x", false, {}}, {"9999999999999999999999", false, {}}};
  for (const auto& c : cases) {
    auto e = gen::ParseSourceDateEpoch(c.value);
    EXPECT_EQ(static_cast<bool>(e), c.ok) << (c.value ? c.value : "(unset)");
    if (e) {
      EXPECT_EQ(*e, c.want);
    }
  }
}

TEST_F(Generator, SameTreeGivesSameBytes) {
  auto a = gen::BuildTable(themes(), std::nullopt);
  auto b = gen::BuildTable(themes(), std::nullopt);
  ASSERT_TRUE(a && b);
  // Directory iteration has no promised order; sorting by key in BuildTable is what makes the
  // bytes repeatable.
  EXPECT_EQ(gen::Blob(*a), gen::Blob(*b));
  EXPECT_EQ(gen::IndexSource(*a, "/b/gui.blob", "f"), gen::IndexSource(*b, "/b/gui.blob", "f"));
  // The non-ASCII key is written as escapes, so the source is plain ASCII.
  const std::string src = gen::IndexSource(*a, "/b/gui.blob", "f");
  // The raw string matches literal backslashes. The first character of the name is E9 A1 B5 in
  // UTF-8, which cLiteral writes as \351\241\265.
  EXPECT_NE(src.find(R"("default/lang/\351\241\265\351\235\242.json")"), std::string::npos);
}

TEST_F(Generator, RefusesBadThemes) {
  // The first three calls name directories that exist, so only the theme names can be at fault;
  // the last has a good name and no directory.
  EXPECT_FALSE(gen::BuildTable({{"", dir_ / "default"}}, std::nullopt));
  EXPECT_FALSE(gen::BuildTable({{"a/b", dir_ / "default"}}, std::nullopt));
  EXPECT_FALSE(gen::BuildTable({{"d", dir_ / "default"}, {"d", dir_ / "other"}}, std::nullopt));
  EXPECT_FALSE(gen::BuildTable({{"d", dir_ / "missing"}}, std::nullopt));
}

TEST(VendorText, DropsTheTrailingSourceMapCommentAndEndsInALineFeed) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a();\n//# sourceMappingURL=a.min.js.map", "a();\n"},
      {"a();\n//# sourceMappingURL=a.min.js.map\n\n", "a();\n"},
      {"b{}\n/*# sourceMappingURL=b.min.css.map */\n", "b{}\n"},
      {"x=1;//# sourceMappingURL=inline", "x=1;//# sourceMappingURL=inline\n"},  // not its own line
      {"// a library's last comment", "// a library's last comment\n"},
      {"//# sourceMappingURL=only.map", ""},
      {"c();", "c();\n"},
      {"", ""},
  };
  // A file holding nothing but the map comment becomes empty and stays so: the line feed is added
  // only to content that is left.
  for (const auto& c : cases) EXPECT_EQ(gen::VendorText(c.in), c.want) << c.in;
}

TEST_F(Generator, VendorListAddsFilesUnderItsPrefix) {
  // Binary, with a NUL and what looks like a map comment at its end.
  const std::string kFont = std::string("wOF2\0//# sourceMappingURL=x", 27);
  dir_.Write("nm/lib/dist/lib.min.js", "lib();\n//# sourceMappingURL=lib.min.js.map");
  dir_.Write("nm/lib/dist/lib.css", "p{}/* ends without a line feed */");
  dir_.Write("nm/font/f.woff2", kFont);
  dir_.Write("vendor.list",
             "# web libraries\n\n"
             "lib/dist/lib.min.js lib.min.js\n"
             "lib/dist/lib.css  lib.css\n"
             "font/f.woff2 fonts/f.woff2\n");
  auto t = gen::BuildTable(themes(), std::nullopt,
                           {{"default/vendor/", dir_ / "vendor.list", dir_ / "nm"}});
  ASSERT_TRUE(t) << t.error().Text();
  std::map<std::string, std::string> got;
  for (const auto& [k, gz] : t->files) got[k] = *Gunzip(gz);
  // Three theme files plus the three listed; the comment and the blank line add none.
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got["default/vendor/lib.min.js"], "lib();\n");
  EXPECT_EQ(got["default/vendor/lib.css"], "p{}/* ends without a line feed */\n");
  // Fonts stay byte for byte.
  EXPECT_EQ(got["default/vendor/fonts/f.woff2"], kFont);
  EXPECT_EQ(got["default/index.html"], "<html></html>");
}

TEST_F(Generator, VendorListFailures) {
  dir_.Write("nm/a.js", "a");
  // Gives the theme itself the key default/vendor/a.js, which the last case produces again from
  // the prefix and the list.
  dir_.Write("default/vendor/a.js", "own");
  struct {
    const char* list;
    const char* wantInError;
  } cases[] = {
      {"missing/b.js b.js\n", "run scripts/deps"},
      {"a.js\n", "vendor.list:1"},
      {"a.js a.js extra\n", "vendor.list:1"},
      {"# c\n../x.js x.js\n", "vendor.list:2"},
      {"a.js ../../escape.js\n", "vendor.list:1"},
      {"a.js a.js\n", "given twice"},  // collides with the theme's own file
  };
  for (const auto& c : cases) {
    dir_.Write("vendor.list", c.list);
    auto t = gen::BuildTable(themes(), std::nullopt,
                             {{"default/vendor/", dir_ / "vendor.list", dir_ / "nm"}});
    ASSERT_FALSE(t) << c.list;
    EXPECT_NE(t.error().Text().find(c.wantInError), std::string::npos) << t.error().Text();
  }
}

}  // namespace
}  // namespace tw::auto_

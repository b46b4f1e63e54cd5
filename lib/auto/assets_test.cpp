#include "auto/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auto/assetgen.h"
#include "auto/table.h"
#include "fs/testing.h"

namespace tw::auto_ {
namespace internal {
// The table the test build embeds from testdata/themes.
const EmbeddedTable& testFiles();
}  // namespace internal

namespace {

std::string testdata(std::string_view rel) {
  const char* d = std::getenv("TW_TESTDATA");
  return std::string(d ? d : "testdata") + "/" + std::string(rel);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);
  EXPECT_EQ(gz[3], 0) << "no name, comment or extra field";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "time 0";
  EXPECT_EQ(static_cast<uint8_t>(gz[9]), 255);
  auto back = Gunzip(gz);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, plain);
}

TEST(EmbeddedTable, HoldsEveryThemeFileAsOneMember) {
  const AssetMap m = internal::Copy(internal::testFiles());
  std::vector<std::string> keys;
  for (const auto& [k, _] : m) keys.push_back(k);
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
  a["default/index.html"][10] ^= 1;
  EXPECT_EQ(Assets()["default/index.html"], b["default/index.html"]);
}

TEST(EmbeddedTable, ProgramTableHoldsThePlaceholderPage) {
  const AssetMap m = Assets();
  ASSERT_TRUE(m.contains("default/index.html"));
  auto page = Gunzip(m.at("default/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, readFile(testdata("../placeholder/default/index.html")));
  EXPECT_GT(GenerationTime().UnixSec(), 0);
}

TEST(Gunzip, RefusesDamagedData) {
  std::string gz = gen::GzipMember("some text to pack");
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() - 5)));
  gz[gz.size() - 6] ^= 0x55;  // the CRC no longer matches
  EXPECT_FALSE(Gunzip(gz));
  EXPECT_FALSE(Gunzip("plain text"));
}

class Generator : public ::testing::Test {
 protected:
  Generator() {
    dir_.Write("default/index.html", "<html></html>");
    dir_.Write("default/lang/页面.json", "{}");
    dir_.Write("other/x.css", "a{}");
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
  for (const auto& [k, gz] : t->files) expectMember(k, gz, readFile(dir_ / k));
}

TEST_F(Generator, GenerationTimeIsTheEpochGivenElseTheNewestSource) {
  auto t = gen::BuildTable(themes(), std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->generationTime, 1600000000);
  auto fixed = gen::BuildTable(themes(), 1234);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->generationTime, 1234);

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
  EXPECT_EQ(gen::Blob(*a), gen::Blob(*b));
  EXPECT_EQ(gen::IndexSource(*a, "/b/gui.blob", "f"), gen::IndexSource(*b, "/b/gui.blob", "f"));
  // The non-ASCII key is written as escapes, so the source is plain ASCII.
  const std::string src = gen::IndexSource(*a, "/b/gui.blob", "f");
  EXPECT_NE(src.find(R"("default/lang/\351\241\265\351\235\242.json")"), std::string::npos);
}

TEST_F(Generator, RefusesBadThemes) {
  EXPECT_FALSE(gen::BuildTable({{"", dir_ / "default"}}, std::nullopt));
  EXPECT_FALSE(gen::BuildTable({{"a/b", dir_ / "default"}}, std::nullopt));
  EXPECT_FALSE(gen::BuildTable({{"d", dir_ / "default"}, {"d", dir_ / "other"}}, std::nullopt));
  EXPECT_FALSE(gen::BuildTable({{"d", dir_ / "missing"}}, std::nullopt));
}

}  // namespace
}  // namespace tw::auto_

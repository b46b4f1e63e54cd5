/*
 * Tests the asset server at two levels over one small table. StaticsTest calls a server object
 * directly with a recorder, which suits lookup order, theme names and joined answers.
 * StaticsServiceTest goes through the running REST service for compression, conditional requests,
 * ranges and theme changes. Both keep override files in a "gui" directory below a temporary one,
 * and several tests write them after the server exists to show that the disk is read at each
 * request.
 */
#include "gui_statics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "auto/assetgen.h"
#include "gui_testing.h"
#include "http/httptest.h"
#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::GUIHarness;

// The same instant as the date text below; the two must change together, as tests compare the Etag
// with one and Last-Modified with the other.
constexpr int64_t kGenerated = 1526809672;
constexpr std::string_view kGeneratedDate = "Sun, 20 May 2018 09:47:52 GMT";

// Two themes, a non-ASCII name, and files only "default" has.
auto_::AssetMap testTable() {
  auto_::AssetMap m;
  auto put = [&](std::string key, std::string_view content) {
    m[std::move(key)] = auto_::gen::GzipMember(content);
  };
  put("default/index.html", "<html>default page</html>\n");
  put("default/assets/a.js", "var a = 1;\n");
  put("default/assets/b.js", "var b = 2;\n");
  put("default/assets/副本.html", "<p>copy</p>\n");
  put("default/only-default.css", "p{}\n");
  put("dark/assets/a.js", "var dark = 1;\n");
  return m;
}

// A failed unpacking is reported and gives "", so the caller's own comparison still runs.
std::string gunzip(std::string_view gz) {
  auto p = auto_::Gunzip(gz);
  EXPECT_TRUE(p) << p.error().Text();
  return p.value_or("");
}

void setMtime(const std::string& path, int64_t sec) {
  struct utimbuf t {
    static_cast<time_t>(sec), static_cast<time_t>(sec)
  };
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

// A server object over the test table and an override directory, asked
// directly.
class StaticsTest : public ::testing::Test {
 protected:
  // Creates gui/mine, an override directory the table has no theme for; the theme list test
  // expects it.
  StaticsTest() { dir_.Write("gui/mine/.keep", ""); }
  // Must run before get, which uses srv_. A second call destroys the former server, so references
  // to that one dangle.
  staticsServer& server(std::string theme = "default") {
    srv_ = std::make_unique<staticsServer>(theme, dir_ / "gui", testTable(),
                                           base::Time::Unix(kGenerated, 0));
    return *srv_;
  }
  http::testing::ResponseRecorder get(
      std::string_view target, bool gzip = false,
      std::vector<std::pair<std::string, std::string>> fields = {}) {
    http::Header h;
    // gzip stands second in the list, so the server has to find it behind another encoding.
    if (gzip) h.Set("Accept-Encoding", "deflate, gzip");
    for (auto& [k, v] : fields) h.Set(k, v);
    auto r = http::testing::NewRequest("GET", target, h);
    http::testing::ResponseRecorder w;
    srv_->ServeHTTP(w, r);
    return w;
  }
  fs::testutil::TempDir dir_;
  std::unique_ptr<staticsServer> srv_;
};

TEST_F(StaticsTest, LookupOrderOverrideThenThemeThenDefault) {
  server("dark");
  // dark has no b.js in the table, so only the override can give this body. The next file must
  // lose to the table's dark a.js, as the theme comes before the default.
  dir_.Write("gui/dark/assets/b.js", "disk dark b\n");
  dir_.Write("gui/default/assets/a.js", "disk default a\n");
  dir_.Write("gui/default/disk-only.js", "disk default only\n");
  struct {
    std::string path, body;
    int status;
  } cases[] = {
      {"/assets/b.js", "disk dark b\n", 200},         // the theme's override first
      {"/assets/a.js", "var dark = 1;\n", 200},       // then the theme's table entry
      {"/disk-only.js", "disk default only\n", 200},  // then the default override
      {"/only-default.css", "p{}\n", 200},            // then the default table entry
      {"/", "<html>default page</html>\n", 200},      // the root path alone is the page
      {"/assets/", "404 page not found\n", 404},     {"/index.html/", "404 page not found\n", 404},
      {"/missing.js", "404 page not found\n", 404},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.Code(), c.status) << c.path;
    EXPECT_EQ(w.Body(), c.body) << c.path;
  }
}

TEST_F(StaticsTest, ThemeReachesTheDiskOnlyAsAPlainName) {
  // What a theme of ".." or "a/.." would read below the override directory.
  dir_.Write("assets/a.js", "outside the override directory\n");
  // Lands in gui/assets/a.js, the file a theme of "" or "." would read if it went into the path
  // unchanged.
  dir_.Write("gui/x/../assets/a.js", "outside\n");
  // The length 5 keeps the NUL inside the last name. Each entry must read as the default theme, so
  // the table's a.js is expected each time.
  const std::vector<std::string> themes = {"",          ".",   "..",
                                           "../gui/..", "a/b", std::string("da\0rk", 5)};
  for (const auto& theme : themes) {
    server(theme);
    auto w = get("/assets/a.js");
    EXPECT_EQ(w.Body(), "var a = 1;\n") << "theme " << theme;
  }
}

TEST_F(StaticsTest, ThemesAreTheTablesThenTheOverrideDirectoriesFixedAtCreation) {
  dir_.Write("gui/dark/x.js", "");
  // A plain file, which must not turn up among the themes.
  dir_.Write("gui/file-not-theme", "");
  auto& s = server();
  // Made after the server, so the list must not show it, although files in it could be served.
  dir_.Write("gui/later/.keep", "");
  auto w = get("/themes.json");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json; charset=utf-8");
  // dark is in the table and on disk but is listed once.
  EXPECT_EQ(nlohmann::json::parse(w.Body()),
            nlohmann::json::parse(R"({"themes": ["dark", "default", "mine"]})"));
  EXPECT_EQ(s.availableThemes(), (std::vector<std::string>{"dark", "default", "mine"}));
}

TEST_F(StaticsTest, ConcatenationJoinsFilesTypedFromTheFirst) {
  server();
  testutil::LogCapture log;
  // The tag would give a 304 for a single table entry; a joined answer ignores it and stays 200.
  auto w =
      get("/assets/??a.js,nope.js,b.js", true, {{"If-None-Match", std::to_string(kGenerated)}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/javascript; charset=utf-8");
  for (const char* h : {"Content-Length", "Etag", "Last-Modified"}) EXPECT_FALSE(w.Sent().Has(h));
  ASSERT_GE(w.Body().size(), 10u);
  // Byte 8 of the ten-byte gzip header holds the extra flags, where 4 marks the fastest
  // compression.
  EXPECT_EQ(static_cast<uint8_t>(w.Body()[8]), 4) << "compressed at the fastest level";
  // The missing nope.js is left out and logged, and the files around it are still joined.
  EXPECT_EQ(gunzip(w.Body()), "var a = 1;\nvar b = 2;\n");
  EXPECT_THAT(log.text(), HasSubstr("gui request default/assets/nope.js error not found"));

  // Without gzip the same join is sent plain, and a name in raw UTF-8 finds its table entry.
  auto plain = get("/assets/??b.js,副本.html");
  EXPECT_FALSE(plain.Sent().Has("Content-Encoding"));
  EXPECT_EQ(plain.Body(), "var b = 2;\n<p>copy</p>\n");
}

TEST_F(StaticsTest, ConcatenationOverrideFilesAndTheirTypes) {
  server("dark");
  dir_.Write("gui/dark/assets/s.css", "dark css\n");
  dir_.Write("gui/default/assets/d.css", "default css\n");
  // The first name is unknown: the first override file of the theme types
  // the answer, a default one does not.
  auto w = get("/assets/??x.bin,s.css,a.js");
  // x.bin gives no type and is found nowhere, so s.css still comes before any output and may set
  // one. a.js follows from the table and changes nothing.
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(w.Body(), "dark css\nvar dark = 1;\n");
  auto d = get("/assets/??x.bin,d.css");
  EXPECT_FALSE(d.Sent().Has("Content-Type"));
  EXPECT_EQ(d.Body(), "default css\n");
}

TEST_F(StaticsTest, ConcatenationOfNothingFoundIsAPlainNotFound) {
  server();
  dir_.Write("secret.js", "secret\n");
  dir_.Write("gui/default/%2e%2e/secret.js", "literal name\n");
  // The first target has an empty list, the second only unknown names, and the rest hold ".."
  // elements, which keep a name off the disk. All must look the same to the client.
  for (std::string_view target : {"/assets/??", "/assets/??nope.js,also.js", "/??../secret.js",
                                  "/assets/??../../secret.js", "/assets/??x/../../../secret.js"}) {
    auto w = get(target, true);
    EXPECT_EQ(w.Code(), 404) << target;
    // The request takes gzip, so the encoding was announced and then withdrawn.
    EXPECT_FALSE(w.Sent().Has("Content-Encoding")) << target;
    EXPECT_EQ(w.Body(), "404 page not found\n") << target;
  }
  // An escape in the list stays as it is: a file of that very name.
  EXPECT_EQ(get("/??%2e%2e/secret.js").Body(), "literal name\n");
}

// a.js and a.JS differ on purpose: the server's own list matches lower case only, and the general
// lookup answers the other with its own type. In "dir.d/file" the dot belongs to the directory.
TEST(MimeTypeForFile, ByExtension) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"x/a.html", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml; charset=utf-8"},
      {"a.ttf", "application/x-font-ttf"},
      {"a.woff", "application/x-font-woff"},
      {"a.gif", "image/gif"},
      {"a.JS", "text/javascript; charset=utf-8"},
      {"a.unknownext", ""},
      {"dir.d/file", ""},
      {"noext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeTypeForFile(c.name), c.type) << c.name;
}

// Through the REST service on 127.0.0.1.
class StaticsServiceTest : public ::testing::Test {
 protected:
  // Each test calls this first. The override directory need not exist yet; files written later are
  // found.
  void start() {
    auto d = h_.Deps();
    d.assets = testTable();
    d.assetsGenerated = base::Time::Unix(kGenerated, 0);
    d.assetDir = h_.Dir() / "gui";
    h_.Start(std::move(d));
  }
  GUIHarness h_;
};

TEST_F(StaticsServiceTest, RootPathGzippedOrPlain) {
  start();
  const auto stored = testTable().at("default/index.html");
  auto gz = h_.Get("/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.status, 200);
  // Equal bytes show that the stored member is passed on and not compressed anew. This relies on
  // testTable packing the same content the same way each time.
  EXPECT_EQ(gz.body, stored);
  EXPECT_EQ(gz.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(gz.Get("Etag"), std::to_string(kGenerated));
  EXPECT_EQ(gz.Get("Last-Modified"), kGeneratedDate);
  EXPECT_EQ(gz.Get("Cache-Control"), "no-cache, must-revalidate");

  auto plain = h_.Get("/");
  EXPECT_EQ(plain.body, "<html>default page</html>\n");
  // The length is that of the unpacked page.
  EXPECT_EQ(plain.Get("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_FALSE(plain.header.Has("Content-Encoding"));
}

// The rows lie one second around the generation time: the same second or one later is a 304, one
// earlier sends the file. A date that can't be parsed counts as no condition.
TEST_F(StaticsServiceTest, ConditionalRequestsAgainstTheGenerationTime) {
  start();
  struct {
    std::string field;
    long status;
  } cases[] = {
      {"If-None-Match: " + std::to_string(kGenerated), 304},
      {"If-None-Match: \"x\", W/\"" + std::to_string(kGenerated) + "\"", 304},
      {"If-None-Match: 1526809671", 200},
      {"If-Modified-Since: " + std::string(kGeneratedDate), 304},
      {"If-Modified-Since: Sun, 20 May 2018 09:47:53 GMT", 304},
      {"If-Modified-Since: Sun, 20 May 2018 09:47:51 GMT", 200},
      {"If-Modified-Since: not a date", 200},
  };
  for (const auto& c : cases) {
    auto res = h_.Get("/assets/a.js", {c.field});
    EXPECT_EQ(res.status, c.status) << c.field;
    EXPECT_EQ(res.body.empty(), c.status == 304) << c.field;
  }
}

TEST_F(StaticsServiceTest, OverrideFileAppliesAtOnceWithItsOwnTime) {
  start();
  EXPECT_EQ(h_.Get("/").body, "<html>default page</html>\n");
  h_.Dir().Write("gui/default/index.html", "<html>mine</html>\n");
  // A fixed time makes Last-Modified predictable; it is the Sep 2020 date checked below.
  setMtime(h_.Dir() / "gui/default/index.html", 1600000000);
  auto res = h_.Get("/");
  EXPECT_EQ(res.body, "<html>mine</html>\n");
  EXPECT_EQ(res.Get("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(res.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(res.header.Has("Etag"));
  // "<html>" takes bytes 0 to 5, so 6 to 9 are "mine".
  auto part = h_.Get("/", {"Range: bytes=6-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "mine");
  EXPECT_EQ(h_.Get("/", {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT"}).status, 304);
  // The table's tag means nothing for a file of the override directory.
  EXPECT_EQ(h_.Get("/", {"If-None-Match: " + std::to_string(kGenerated)}).status, 200);
}

TEST_F(StaticsServiceTest, ThemeChangeAppliesAtTheNextRequest) {
  start();
  EXPECT_EQ(h_.WithKey("GET", "/assets/a.js").body, "var a = 1;\n");
  auto gui = h_.Wrapper()->GUI();
  gui.Theme = "dark";
  // Waits until the change has been passed on; a request sent earlier could still see the old
  // theme.
  h_.Wrapper()->SetGUI(gui).waiter.Wait();
  EXPECT_EQ(h_.WithKey("GET", "/assets/a.js").body, "var dark = 1;\n");
  // dark has no b.js, so the default one is served.
  EXPECT_EQ(h_.WithKey("GET", "/assets/b.js").body, "var b = 2;\n");
}

}  // namespace
}  // namespace tw::tarnwick

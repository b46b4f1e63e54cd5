/*
 * Runs ServeFile on a ten-byte file in a temporary directory and checks what a ResponseRecorder
 * took down. The fixture pins the file's modification time so that the date rows can sit just
 * before, at or after it. The remaining tests cover paths that lead to no regular file and a
 * content type chosen beforehand.
 */
#include "http/fileserve.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "fs/testing.h"
#include "http/httptest.h"

namespace tw::http {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Sun, 20 May 2018 09:47:52 GMT
constexpr int64_t kMtime = 1526809672;

class ServeFileTest : public ::testing::Test {
 protected:
  ServeFileTest() {
    // Each digit equals its own offset, so a body of "234" shows directly that bytes 2 to 4 were
    // sent.
    dir_.Write("f.txt", "0123456789");
    // Has to follow the write, which would otherwise leave the current time on the file.
    struct utimbuf t {
      kMtime, kMtime
    };
    ::utime((dir_ / "f.txt").c_str(), &t);
  }
  ResponseRecorder serve(std::vector<std::pair<std::string, std::string>> fields,
                         std::string name = "f.txt") {
    Header h;
    for (auto& [k, v] : fields) h.Set(k, v);
    // The target is the same whatever name is; ServeFile picks the file by its path argument
    // alone.
    auto r = NewRequest("GET", "/f.txt", h);
    ResponseRecorder w;
    ServeFile(w, r, dir_ / name);
    return w;
  }
  fs::testutil::TempDir dir_;
};

TEST_F(ServeFileTest, AnswersConditionsAndRanges) {
  // The dates test both sides of equality: the file's own second gives 304 for "If-Modified-Since"
  // and 200 for "If-Unmodified-Since", one second earlier gives 200 and 412.
  struct {
    std::string field, value;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"", "", 200, "0123456789", ""},
      {"If-Modified-Since", "Sun, 20 May 2018 09:47:52 GMT", 304, "", ""},
      {"If-Modified-Since", "Sunday, 20-May-18 09:50:00 GMT", 304, "", ""},
      {"If-Modified-Since", "Sun May 20 09:47:52 2018", 304, "", ""},
      {"If-Modified-Since", "Sun, 20 May 2018 09:47:51 GMT", 200, "0123456789", ""},
      {"If-Modified-Since", "yesterday", 200, "0123456789", ""},
      {"If-Unmodified-Since", "Sun, 20 May 2018 09:47:51 GMT", 412, "", ""},
      {"If-Unmodified-Since", "Sun, 20 May 2018 09:47:52 GMT", 200, "0123456789", ""},
      {"Range", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"Range", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"Range", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"Range", "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"Range", "bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"Range", "lines=1-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + ": " + c.value);
    auto w = c.field.empty() ? serve({}) : serve({{c.field, c.value}});
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Sent().Get("Content-Range"), c.contentRange);
    // The other statuses do not carry the file's bytes, so its length and type are not expected
    // there.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.Sent().Get("Last-Modified"), "Sun, 20 May 2018 09:47:52 GMT");
      EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServeFileTest, MissingOrDirectoryIsNotFound) {
  ASSERT_EQ(::mkdir((dir_ / "d").c_str(), 0755), 0);
  // Three ways to a 404: open fails with ENOENT, a directory opens but is not a regular file, and
  // open fails with ENOTDIR.
  EXPECT_EQ(serve({}, "missing").Code(), 404);
  EXPECT_EQ(serve({}, "d").Code(), 404);
  EXPECT_EQ(serve({}, "f.txt/below").Code(), 404);
}

TEST_F(ServeFileTest, KeepsTheTypeTheHandlerSet) {
  Header h;
  auto r = NewRequest("GET", "/f.txt", h);
  ResponseRecorder w;
  // Differs from the text/plain that ".txt" would give, so a pass shows the table was not
  // consulted.
  w.Headers().Set("Content-Type", "text/css; charset=utf-8");
  ServeFile(w, r, dir_ / "f.txt");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".GIF"), "image/gif");
  EXPECT_EQ(TypeByExtension(".nope"), "");
}

}  // namespace
}  // namespace tw::http

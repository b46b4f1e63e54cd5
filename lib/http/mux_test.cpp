/*
 * Checks path cleaning, the choice of pattern and the redirects by calling ServeHTTP directly with
 * a recorder. Each handler of the fixture writes its own pattern as the body, so the body tells
 * which route was taken. The 404 test builds a separate mux, as the fixture's "/" would match its
 * path.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include "http/httptest.h"

namespace tw::http {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

TEST(CleanPath, Table) {
  // Only a final "/" in the input is kept: "/a/./b/." ends in a dot and gives "/a/b", while
  // "/a/b/../" gives "/a/".
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},           {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"},  {"/a/./b/.", "/a/b"}, {"/a/../b", "/b"}, {"/../../x", "/x"},
      {"/a/b/../", "/a/"}, {"a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() {
    for (const char* p : {"/", "/rest/", "/rest/debug/", "/rest/system/ping", "/meta.js"}) {
      // The lambda copies the pointer p, which stays valid after the loop because it refers to a
      // string literal.
      mux_.Handle(p, [p](ResponseWriter& w, Request&) { (void)w.Write(p); });
    }
  }
  ResponseRecorder serve(std::string_view target, std::string method = "GET") {
    ResponseRecorder w;
    auto r = NewRequest(std::move(method), target);
    mux_.ServeHTTP(w, r);
    return w;
  }
  ServeMux mux_;
};

TEST_F(MuxTest, LongestPatternWins) {
  // "/rest/system/ping" has no closing "/", so "/rest/system/ping/x" falls back to "/rest/". In
  // the same way "/meta.jsx" is left to "/".
  struct {
    const char* target;
    const char* handler;
  } cases[] = {
      {"/", "/"},
      {"/index.html", "/"},
      {"/rest/", "/rest/"},
      {"/rest/system/ping", "/rest/system/ping"},
      {"/rest/system/ping/x", "/rest/"},
      {"/rest/debug/x", "/rest/debug/"},
      {"/meta.js", "/meta.js"},
      {"/meta.jsx", "/"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.target);
    EXPECT_EQ(w.Code(), 200) << c.target;
    EXPECT_EQ(w.Body(), c.handler) << c.target;
  }
}

TEST_F(MuxTest, RedirectsToCleanPathsAndSubtreeRoots) {
  // The "%2F" row shows that cleaning sees the decoded path: "/rest/debug/../t/x" loses "debug"
  // and becomes "/rest/t/x".
  struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/rest", "/rest/"},
      {"/rest?x=1", "/rest/?x=1"},
      {"/x/../rest/system/ping?a=b&c", "/rest/system/ping?a=b&c"},
      {"//rest//system/ping", "/rest/system/ping"},
      {"/rest/./debug/../t/x", "/rest/t/x"},
      {"/rest/debug%2F..%2Ft%2Fx", "/rest/t/x"},
      {"/a%20b/../c", "/c"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.target);
    EXPECT_EQ(w.Code(), 301) << c.target;
    EXPECT_EQ(w.Sent().Get("Location"), c.location) << c.target;
  }
}

TEST(Mux, NothingMatchesIs404) {
  ServeMux mux;
  mux.Handle("/rest/system/ping", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ResponseRecorder w;
  auto r = NewRequest("GET", "/rest/other");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
}

TEST(Mux, DoubleRegistrationIsABug) {
  ServeMux mux;
  mux.Handle("/a/", [](ResponseWriter&, Request&) {});
  // EXPECT_DEATH runs the call in a child process and looks for the text in its error output, so
  // the test needs base::Bug to end the process.
  EXPECT_DEATH(mux.Handle("/a/", [](ResponseWriter&, Request&) {}), "multiple registrations");
}

}  // namespace
}  // namespace tw::http

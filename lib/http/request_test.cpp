/*
 * Tests Request::Parse, the lookups on a parsed request, the one-time body read, and the escaping
 * helpers for queries and paths. The requests are built directly from strings and Header values,
 * so no server or connection is involved.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/query.h"

namespace tw::http {
namespace {

TEST(Request, DecodesPathKeepsRawQueryAndReadsFirstValues) {
  Header h;
  h.Add("Host", "localhost:8886");
  h.Add("Cookie", "a=1; sessionid-ABCDE=\"s1\"");
  // A second field under a lower-case name: Cookie has to search both lines, and the "s1" of the
  // first must win over this "s2".
  h.Add("cookie", "sessionid-ABCDE=s2; b=");
  auto r = Request::Parse("GET", "/rest/a%20b?folder=x%2By&folder=2&k+1=a+b&bad=%zz&e", h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Path(), "/rest/a b");
  EXPECT_EQ(r->RawQuery(), "folder=x%2By&folder=2&k+1=a+b&bad=%zz&e");
  EXPECT_EQ(r->Query("folder"), "x+y");
  EXPECT_EQ(r->QueryValues("folder"), (std::vector<std::string>{"x+y", "2"}));
  // Keys are decoded like values, so "k+1" is found as "k 1".
  EXPECT_EQ(r->Query("k 1"), "a b");
  // The malformed "%zz" fails neither Parse nor this lookup, although the same escape in a path is
  // refused below.
  EXPECT_EQ(r->Query("bad"), "");
  EXPECT_EQ(r->Query("e"), "");
  EXPECT_EQ(r->Query("missing"), "");
  EXPECT_EQ(r->Host(), "localhost:8886");
  EXPECT_EQ(r->Cookie("sessionid-ABCDE"), "s1");
  EXPECT_EQ(r->Cookie("b"), "");
  EXPECT_EQ(r->Cookie("c"), std::nullopt);
  EXPECT_EQ(r->URLString(), "/rest/a%20b?folder=x%2By&folder=2&k+1=a+b&bad=%zz&e");
}

TEST(Request, RefusesMalformedTargets) {
  // The first two fail on their escapes, the third on its control character and the last because
  // its scheme is neither http nor https.
  for (const char* t : {"/a%zz", "/a%4", "/a\x01", "ftp://x/y"}) {
    EXPECT_FALSE(Request::Parse("GET", t, {})) << t;
  }
  auto abs = Request::Parse("GET", "http://example.com:1/x?y=1", {});
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Host(), "example.com:1");
  EXPECT_EQ(abs->Path(), "/x");
}

TEST(Request, BodyIsReadOnce) {
  auto r = Request::Parse("POST", "/", {});
  ASSERT_TRUE(r);
  int calls = 0;
  r->SetBodyReader([&]() -> base::Result<std::string> {
    calls++;
    return std::string("abc");
  });
  EXPECT_EQ(r->ReadBody().value(), "abc");
  EXPECT_EQ(r->ReadBody().value(), "");
  // The count shows that the second "" came without calling the reader again.
  EXPECT_EQ(calls, 1);
}

TEST(Query, EscapeRoundTrips) {
  std::string all;
  // Each of the 256 byte values, including NUL and those that are not valid UTF-8 alone, has to
  // survive the round trip.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(QueryEscape("a b&c=/"), "a+b%26c%3D%2F");
  // In a path '+' stands for itself; only the query form reads it as a space.
  EXPECT_EQ(PathUnescape("a+b%2F").value(), "a+b/");
  EXPECT_EQ(QueryUnescape("%zz").error().Text(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace tw::http

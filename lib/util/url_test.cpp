#include "util/url.h"

#include <gtest/gtest.h>

namespace tw::util {
namespace {

TEST(URL, Parses) {
  struct Row {
    std::string raw;
    std::string scheme, opaque, user, host, path, query, fragment;
  } rows[] = {
      {"https://0.0.0.0:9000", "https", "", "", "0.0.0.0:9000", "", "", ""},
      {"HTTP://[::1]:80/a%20b?x=1#frag", "http", "", "", "[::1]:80", "/a b", "x=1", "frag"},
      {"tcp://user:pw@host:22330/", "tcp", "", "user:pw", "host:22330", "/", "", ""},
      {"dynamic+https://relays.example/endpoint", "dynamic+https", "", "", "relays.example",
       "/endpoint", "", ""},
      {"kcp://0.0.0.0:22330", "kcp", "", "", "0.0.0.0:22330", "", "", ""},
      {"localhost:8080/x", "localhost", "8080/x", "", "", "", "", ""},
      {"mailto:a@b", "mailto", "a@b", "", "", "", "", ""},
      {"/only/path", "", "", "", "", "/only/path", "", ""},
      {"//host:1/p", "", "", "", "host:1", "/p", "", ""},
      {"relative", "", "", "", "", "relative", "", ""},
      {"https://h/v2/?noannounce&id=X", "https", "", "", "h", "/v2/", "noannounce&id=X", ""},
      {"", "", "", "", "", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = ParseURL(r.raw);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Scheme, r.scheme);
    EXPECT_EQ(u->Opaque, r.opaque);
    EXPECT_EQ(u->User, r.user);
    EXPECT_EQ(u->Host, r.host);
    EXPECT_EQ(u->Path, r.path);
    EXPECT_EQ(u->RawQuery, r.query);
    EXPECT_EQ(u->Fragment, r.fragment);
  }
}

TEST(URL, TextReadsBackAsTheSameURL) {
  struct Row {
    URL url;
    std::string text;
  } rows[] = {
      {{.Path = "//x"}, "/%2Fx"},
      {{.Path = "//"}, "/%2F"},
      {{.Path = ":a/b:c"}, "%3Aa/b:c"},
      {{.Scheme = "tcp", .Path = "//x"}, "tcp:////x"},
      {{.Host = "h:1", .Path = "//x"}, "//h:1//x"},
      {{.Scheme = "https", .Host = "[::1]:80", .Path = "/a b", .RawQuery = "q", .Fragment = "f#"},
       "https://[::1]:80/a%20b?q#f%23"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.url.String(), r.text);
    auto back = ParseURL(r.url.String());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Scheme, r.url.Scheme);
    EXPECT_EQ(back->Host, r.url.Host);
    EXPECT_EQ(back->Path, r.url.Path);
    EXPECT_EQ(back->RawQuery, r.url.RawQuery);
    EXPECT_EQ(back->Fragment, r.url.Fragment);
  }
}

TEST(URL, UserAndPasswordAreUnescaped) {
  struct Row {
    std::string raw, user;
    std::optional<std::string> password;
  } rows[] = {
      {"socks5://127.0.0.1:1080", "", std::nullopt},
      {"socks5://alice@127.0.0.1:1080", "alice", std::nullopt},
      {"socks5://alice:@127.0.0.1:1080", "alice", ""},
      {"socks5://alice:s%3Acret@127.0.0.1:1080", "alice", "s:cret"},
      {"socks://a%40b:p:q@h:1", "a@b", "p:q"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = ParseURL(r.raw);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Username(), r.user);
    EXPECT_EQ(u->Password(), r.password);
  }
}

TEST(URL, KeepsAnUnusualPathSpellingAndAnEmptyQuery) {
  struct Row {
    std::string raw;
    std::string path, rawPath;
    bool forceQuery;
    std::string back;
  } rows[] = {
      {"tcp://h:1/a%2Fb", "/a/b", "/a%2Fb", false, "tcp://h:1/a%2Fb"},
      {"tcp://h:1/a%20b", "/a b", "", false, "tcp://h:1/a%20b"},
      {"tcp://h:1/a b", "/a b", "/a b", false, "tcp://h:1/a%20b"},
      {"tcp://h:1/x?", "/x", "", true, "tcp://h:1/x?"},
      {"tcp://h:1?", "", "", true, "tcp://h:1?"},
      {"tcp://h:1/x?a?", "/x", "", false, "tcp://h:1/x?a?"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = ParseURL(r.raw);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Path, r.path);
    EXPECT_EQ(u->RawPath, r.rawPath);
    EXPECT_EQ(u->ForceQuery, r.forceQuery);
    EXPECT_EQ(u->String(), r.back);
  }
  // A raw spelling that no longer fits the path is not used.
  auto u = ParseURL("tcp://h:1/a%2Fb");
  u->Path = "/c";
  EXPECT_EQ(u->String(), "tcp://h:1/c");
}

TEST(URL, Refuses) {
  for (std::string raw :
       {"127.0.0.1:8080/", ":8080/x", "http://host:port/", "http://[::1/", "http://a b/",
        "http://h/%zz", "http://h/\n", "http://h%41/", "http://us er@h/", "http://u%zz@h/"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(ParseURL(raw));
  }
}

}  // namespace
}  // namespace tw::util

namespace tw::util {
namespace {

TEST(Query, ParsesPairsInOrderAndSkipsBadOnes) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseQuery(""), P{});
  EXPECT_EQ(ParseQuery("id=X&noannounce&insecure=false"),
            (P{{"id", "X"}, {"noannounce", ""}, {"insecure", "false"}}));
  EXPECT_EQ(ParseQuery("a=x+y%2Bz&&b=%41=1"), (P{{"a", "x y+z"}, {"b", "A=1"}}));
  EXPECT_EQ(ParseQuery("a=1;b=2&c=%zz&d=4"), (P{{"d", "4"}}));
  EXPECT_EQ(QueryEscape("a b+c/é-_.~"), "a+b%2Bc%2F%C3%A9-_.~");
}

}  // namespace
}  // namespace tw::util

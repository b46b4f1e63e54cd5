#include "util/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tw::util {
namespace {

using nlohmann::json;

TEST(MarshalJSON, EscapesHTMLCharactersInEveryTextAndSortsKeys) {
  struct Row {
    std::string name;
    json value;
    std::string want;
  } rows[] = {
      {"plain text", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"key", json{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
      {"nested", json{{"z", json::array({"&", json{{"x", "<>"}}})}, {"a", true}},
       R"({"a":true,"z":["\u0026",{"x":"\u003c\u003e"}]})"},
      {"keys by bytes", json{{"b", 1}, {"B", 2}, {"a", 3}}, R"({"B":2,"a":3,"b":1})"},
      {"quotes and controls", "q\"\\\n\x01", R"("q\"\\\n\u0001")"},
      {"numbers", json::array({-5, 0, 1.5, 9007199254740993LL}), "[-5,0,1.5,9007199254740993]"},
      {"null and empty", json{{"n", nullptr}, {"o", json::object()}, {"l", json::array()}},
       R"({"l":[],"n":null,"o":{}})"},
      {"non-ASCII kept",
       "fr\xc3\xa9"
       "d",
       "\"fr\xc3\xa9"
       "d\""},
      {"invalid UTF-8 replaced", std::string("a\xff") + "b",
       "\"a\xef\xbf\xbd"
       "b\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(MarshalJSON(r.value), r.want);
    // What we write reads back as the value (with the replacement).
    if (r.name != "invalid UTF-8 replaced") {
      EXPECT_EQ(json::parse(MarshalJSON(r.value)), r.value);
    }
  }
}

TEST(MarshalJSON, AppendsToWhatIsThere) {
  std::string out = "{\"type\":";
  AppendJSONString(out, "<x>");
  out += ",\"data\":";
  AppendJSON(out, json{{"k", "&"}});
  out += "}";
  EXPECT_EQ(out, R"({"type":"\u003cx\u003e","data":{"k":"\u0026"}})");
  EXPECT_EQ(json::parse(out)["type"], "<x>");
}

// n arrays, each holding the next; the innermost holds the number 1.
std::string nestedArrays(int n) {
  return std::string(static_cast<size_t>(n), '[') + "1" + std::string(static_cast<size_t>(n), ']');
}

TEST(ParseJSON, TakesDocumentsUpToTheDepthBound) {
  struct Row {
    std::string name;
    std::string text;
    std::string err;  // what the error holds; empty: parses
  } rows[] = {
      {"arrays at the bound", nestedArrays(kMaxJSONDepth), ""},
      {"objects and arrays at the bound",
       R"({"a":)" + nestedArrays(kMaxJSONDepth - 1) + R"(,"b":{"c":[]}})", ""},
      {"arrays past the bound", nestedArrays(kMaxJSONDepth + 1), "nested deeper than 64"},
      {"objects past the bound",
       [] {
         std::string s;
         for (int i = 0; i <= kMaxJSONDepth; i++) s += R"({"k":)";
         return s + "1" + std::string(kMaxJSONDepth + 1, '}');
       }(),
       "nested deeper than 64"},
      {"far past the bound, unclosed", std::string(1 << 20, '['), "nested deeper than 64"},
      {"a syntax error", R"({"a": nope})", "parse error"},
      {"nothing", "", "parse error"},
      {"a second document", "1 2", "parse error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseJSON(r.text);
    if (!r.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(r.err), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, json::parse(r.text));
  }
}

}  // namespace
}  // namespace tw::util

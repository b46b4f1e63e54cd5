/*
 * Checks how text becomes a size and a size becomes text. The tables feed the parser with spaced,
 * exponent and malformed input, then check scaling by the unit's first letter, the percentage test
 * and the printed form. The last test joins both directions: it parses, prints and parses again,
 * so a change to the printed number format has to stay within what the parser accepts.
 */
#include "config/size.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tw::config {
namespace {

TEST(Size, ParseSize) {
  struct Row {
    std::string text;
    double value;
    std::string unit;
  } rows[] = {
      {"1 %", 1, "%"},
      {" \t2.5GB \n", 2.5, "GB"},
      {"", 0, ""},
      {"   ", 0, ""},
      {"10", 10, ""},
      {"10   M", 10, "M"},
      {".5k", 0.5, "k"},
      {"3. T", 3, "T"},
      {"0%", 0, "%"},
      {"7 kB extra", 7, "kB extra"},
      // The exponent form String writes; an "e" without digits is the unit.
      {"1e+06 k", 1e6, "k"},
      {"2E-3x", 0.002, "x"},
      {"5e", 5, "e"},
      {"5EiB", 5, "EiB"},
      {"5e+ k", 5, "e+ k"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("\"" + r.text + "\"");
    auto s = ParseSize(r.text);
    ASSERT_TRUE(s) << s.error().Text();
    // The doubles are compared exactly, so "2E-3x" must give the very double that the literal
    // 0.002 stands for.
    EXPECT_EQ(s->Value, r.value);
    EXPECT_EQ(s->Unit, r.unit);
  }
}

TEST(Size, ParseSizeFailures) {
  // The number part takes no sign, so "-1 k" starts with an empty number and fails, although
  // String prints a negative value as "-2 m".
  for (std::string text : {"1,5 %", "%", "GB", ".", "1.2.3 k", "-1 k"}) {
    SCOPED_TRACE("\"" + text + "\"");
    auto s = ParseSize(text);
    EXPECT_FALSE(s);
  }
  // The message quotes the number part alone: the comma belongs to it, the blank and the unit do
  // not.
  EXPECT_EQ(ParseSize("1,5 %").error().Text(), "parsing \"1,5\": invalid syntax");
  EXPECT_EQ(Size::ParseDefault("%").error().Text(), "parsing \"\": invalid syntax");
}

TEST(Size, BaseValue) {
  struct Row {
    Size s;
    double want;
  } rows[] = {
      {{2, "k"}, 2000}, {{2, "K"}, 2000}, {{3, "m"}, 3e6},  {{3, "MiB"}, 3e6},
      {{5, "Gb"}, 5e9}, {{5, "g"}, 5e9},  {{1, "t"}, 1e12}, {{1, "TB"}, 1e12},
      {{50, "%"}, 50},  {{5, "x"}, 5},    {{7, ""}, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.s.String());
    EXPECT_EQ(r.s.BaseValue(), r.want);
  }
}

TEST(Size, Percentage) {
  EXPECT_TRUE((Size{1, "%"}).Percentage());
  EXPECT_TRUE((Size{1, "a%b"}).Percentage());
  EXPECT_FALSE((Size{1, "k"}).Percentage());
  EXPECT_FALSE((Size{}).Percentage());
}

TEST(Size, StringIsShortestDecimalThenUnit) {
  struct Row {
    double v;
    std::string unit;
    std::string want;
  } rows[] = {
      {1, "%", "1 %"},
      {5, "G", "5 G"},
      {0, "%", "0 %"},
      {2.5, "k", "2.5 k"},
      {0.1, "", "0.1 "},
      {123456, "k", "123456 k"},
      {1e6, "k", "1e+06 k"},
      {1234567, "", "1.234567e+06 "},
      {0.0001, "", "0.0001 "},
      {0.00001, "", "1e-05 "},
      {1e100, "", "1e+100 "},
      {-2, "m", "-2 m"},
      {std::nan(""), "", "NaN "},
      {INFINITY, "", "+Inf "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ((Size{r.v, r.unit}).String(), r.want);
  }
}

TEST(Size, TextReadsBackAsTheSameSize) {
  // "1000000 k" is printed as "1e+06 k" and "0.00001 G" as "1e-05 G", so the second parse relies
  // on exponent support.
  for (std::string text : {"1000000 k", "0.00001 G", "1234567", "1e100 %", "5 e", "0.1"}) {
    SCOPED_TRACE("\"" + text + "\"");
    auto s = ParseSize(text);
    ASSERT_TRUE(s) << s.error().Text();
    auto back = ParseSize(s->String());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, *s) << s->String();
  }
}

}  // namespace
}  // namespace tw::config

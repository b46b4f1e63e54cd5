/*
 * Pins the check computation to fixed strings: single groups and error texts first, then a whole
 * 52-character string carried through luhnify and unluhnify.
 */
#include "protocol/luhn.h"

#include <gtest/gtest.h>

namespace tw::protocol {
namespace {

// In the first group the folded products add up to 63; 63 % 32 is 31, and 32 - 31 gives position
// 1, B. The empty group has sum 0 and so gives position 0, A.
TEST(Luhn, CheckCharacterOfAGroup) {
  struct Case {
    std::string_view group;
    char want;
  } cases[] = {
      // The groups of the device ID of the bytes 0 to 31.
      {"AAAQEAYEAUDAO", 'B'},
      {"CAJBIFQYDIOB4", 'B'},
      {"IBCEQTCQKRMFY", 'X'},
      {"YDENBWHA5DYPQ", 'G'},
      {"", 'A'},
  };
  for (const auto& c : cases) {
    auto got = luhnBase32.generate(c.group);
    ASSERT_TRUE(got.has_value()) << c.group;
    EXPECT_EQ(*got, c.want) << c.group;
  }
}

TEST(Luhn, CharacterOutsideTheAlphabetIsRefused) {
  auto got = luhnBase32.generate("AB1C");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "Digit '1' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\"");
  // The quote character has a branch of its own in quoteRune, hence a case of its own here.
  EXPECT_EQ(luhnBase32.generate("'").error().Text(),
            "Digit '\\'' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\"");
}

TEST(Luhn, LuhnifyAndUnluhnifyRoundTrip) {
  const std::string data = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";
  auto checked = luhnify(data);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, "AAAQEAYEAUDAOBCAJBIFQYDIOB4BIBCEQTCQKRMFYXYDENBWHA5DYPQG");
  auto back = unluhnify(*checked);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);

  std::string bad = *checked;
  // Index 13 holds the first group's check character, B. C is in the alphabet, so only the
  // comparison can refuse it.
  bad[13] = 'C';
  EXPECT_EQ(unluhnify(bad).error().Text(), "\"" + bad + "\": check digit incorrect");
  EXPECT_EQ(unluhnify("ABC").error().Text(), "\"ABC\": unsupported string length 3");
}

}  // namespace
}  // namespace tw::protocol

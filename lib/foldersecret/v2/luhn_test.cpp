/*
 * Checks the check-character functions against a known pair of plain and checked texts, in both
 * directions and group by group. The remaining tests cover refused input: characters outside the
 * alphabet, an alphabet with a repeat, a changed data character and wrong lengths, with the exact
 * error texts where one is returned.
 */
#include "foldersecret/v2/luhn.h"

#include <gtest/gtest.h>

namespace tw::foldersecret::v2 {
namespace {

// The 52 base32 characters of the bytes 0x00..0x1F and their checked form,
// as the device ID of those bytes shows them.
constexpr std::string_view kPlain = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";
// The check characters are B, B, X and G, at indexes 13, 27, 41 and 55.
constexpr std::string_view kChecked = "AAAQEAYEAUDAOBCAJBIFQYDIOB4BIBCEQTCQKRMFYXYDENBWHA5DYPQG";

TEST(Luhn, MatchesTheDeviceIDCheckCharacters) {
  auto checked = Luhnify(kPlain);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, kChecked);
  auto plain = Unluhnify(kChecked);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPlain);
}

TEST(Luhn, GenerateAndValidate) {
  for (size_t g = 0; g < 4; g++) {
    std::string_view group = kChecked.substr(g * 14, 14);
    SCOPED_TRACE(std::string(group));
    EXPECT_EQ(*Base32.Generate(group.substr(0, 13)), group[13]);
    EXPECT_TRUE(Base32.Validate(group));
    std::string bad(group);
    // The replacement always differs from the right check character, even when that is A.
    bad[13] = bad[13] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Base32.Validate(bad));
  }
  EXPECT_FALSE(Base32.Validate(""));
  // The check character of "AB" can be computed here, but it comes from the alphabet and so can't
  // equal 9.
  EXPECT_FALSE(Base32.Validate("AB9"));
  EXPECT_EQ(Base32.Generate("A9").error().Text(),
            "Digit '9' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\"");
}

TEST(Luhn, AlphabetWithARepeatedCharacterIsRefused) {
  Alphabet bad("ABCA");
  auto c = bad.Generate("AB");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Digit 'A' non-unique in alphabet \"ABCA\"");
  EXPECT_FALSE(bad.Validate("ABA"));
}

TEST(Luhn, UnluhnifyErrorsDoNotQuoteTheText) {
  std::string changed(kChecked);
  // One substituted data character in the first group is enough to make its check character wrong.
  changed[3] = changed[3] == 'Q' ? 'R' : 'Q';
  auto r = Unluhnify(changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "check digit incorrect");
  auto len = Unluhnify(kChecked.substr(1));
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().Text(), "unsupported string length 55");
}

TEST(LuhnDeathTest, LuhnifyOfAnotherLengthIsABug) {
  // With 51 characters the process must die with this message; no error result comes back to test.
  EXPECT_DEATH((void)Luhnify(kPlain.substr(1)), "unsupported string length");
}

}  // namespace
}  // namespace tw::foldersecret::v2

/*
 * Drives both secret versions through FromString, starting from one fixed read-write text per
 * version. The tests derive read-only, retyped, shortened and altered texts from these and compare
 * the parsed key's text and hash, or the exact error. Those texts are part of what is checked, so
 * rewording an error breaks the tests here.
 */
#include "foldersecret/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foldersecret/helper.h"
#include "foldersecret/secret_v2.h"
#include "foldersecret/secret_v3.h"
#include "foldersecret/v2/luhn.h"

namespace tw::foldersecret {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The bytes fall from 0xF0 to 0x55 in steps of 5, so none repeats and none wraps. Their 256 bits
// make 52 base32 characters; check characters bring these to 56, and the prefix makes 58.
std::string v2ReadWriteText() {
  Secret32 s{};
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(0xF0 - i * 5);
  return "A2" + *v2::Luhnify(base32NoPad(s));
}

std::string v3ReadWriteText() {
  // A fixed seed gives the same key on every run, so a failure can be repeated.
  std::vector<uint8_t> seed(32, 0x33);
  return *(*newSecretV3FromSeed(seed))->WriteSecret();
}

// The text as users might type it after the prefix: lower case, grouped by
// dashes and blanks, with the digits that look like letters.
std::string typed(const std::string& text) {
  std::string out = text.substr(0, 2);
  std::string body = text.substr(2);
  for (size_t i = 0; i < body.size(); i++) {
    // Separators alternate: a dash before character 7, a blank before 14, a dash before 21.
    if (i > 0 && i % 7 == 0) out += (i % 14 == 0) ? ' ' : '-';
    char c = body[i];
    // The reverse of what cleanKeyText does, so cleaning must bring back the original letters.
    if (c == 'O')
      c = '0';
    else if (c == 'I')
      c = '1';
    else if (c == 'B')
      c = '8';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

TEST(FolderSecret, BothTextsOfOneSecretShareTheHash) {
  for (const std::string& rwt : {v2ReadWriteText(), v3ReadWriteText()}) {
    SCOPED_TRACE(rwt.substr(0, 2));
    auto rw = FromString(rwt);
    ASSERT_TRUE(rw) << rw.error().Text();
    auto rot = (*rw)->ReadSecret();
    ASSERT_TRUE(rot);
    // The read-only key is rebuilt from its text alone, so an equal hash cannot come from state
    // shared with the read-write key.
    auto ro = FromString(*rot);
    ASSERT_TRUE(ro) << ro.error().Text();
    EXPECT_EQ((*ro)->Hash(), (*rw)->Hash());
    EXPECT_EQ((*ro)->Hash().size(), 64u);
    EXPECT_EQ((*ro)->String(), *rot);
    EXPECT_EQ(*(*ro)->ReadSecret(), *rot);
    EXPECT_FALSE((*ro)->Writeable());
    EXPECT_EQ((*ro)->Type(), kReadOnly);
    EXPECT_EQ((*ro)->WriteSecret().error().Text(), "This is not a read-write key");
    EXPECT_TRUE(Validate(rwt));
    EXPECT_TRUE(Validate(*rot));
  }
}

TEST(FolderSecret, TypedVariantsParseToTheSameKey) {
  for (const std::string& rwt : {v2ReadWriteText(), v3ReadWriteText()}) {
    SCOPED_TRACE(rwt.substr(0, 2));
    auto want = FromString(rwt);
    ASSERT_TRUE(want);
    // Besides the retyped form, "=" is put at the end and right after the prefix, the two places
    // where it is trimmed.
    for (const std::string& t : {typed(rwt), rwt + "==", rwt.substr(0, 2) + "==" + rwt.substr(2)}) {
      SCOPED_TRACE(t);
      auto k = FromString(t);
      ASSERT_TRUE(k) << k.error().Text();
      // Whatever was typed, the key gives back the text in its standard form.
      EXPECT_EQ((*k)->String(), rwt);
      EXPECT_EQ((*k)->Hash(), (*want)->Hash());
    }
  }
}

TEST(FolderSecret, VersionTwoWithoutCheckCharactersGainsThem) {
  std::string full = v2ReadWriteText();
  ASSERT_EQ(full.size(), 58u);
  auto plain = v2::Unluhnify(full.substr(2));
  ASSERT_TRUE(plain);
  // Without the four check characters the text is 2 + 52 = 54 characters long, a second accepted
  // length for version 2.
  std::string bare = "A2" + *plain;
  ASSERT_EQ(bare.size(), 54u);
  auto k = FromString(bare);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ((*k)->String(), full);
}

TEST(FolderSecret, VersionTwoWithAChangedCharacterFailsItsCheck) {
  std::string full = v2ReadWriteText();
  // Position 2 is the first character after the prefix and 57 the last of the 58, so both ends are
  // covered.
  for (size_t pos : {2u, 10u, 30u, 57u}) {
    std::string t = full;
    // An 'A' becomes 'C' and anything else 'A', so the character really changes and stays within
    // the base32 alphabet.
    t[pos] = t[pos] == 'A' ? 'C' : 'A';
    SCOPED_TRACE(pos);
    auto k = FromString(t);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), "check digit incorrect");
  }
}

TEST(FolderSecret, ParseErrors) {
  std::string v2 = v2ReadWriteText();
  std::string v3 = v3ReadWriteText();
  // The rows also fix the order of checks. Forty-nine letters 'A' fail on length although 'A' is
  // no version, and at 50 bytes the version is what fails. The rows with line breaks have 54 bytes
  // in all, but their 44 letters carry only 220 bits, 27 whole bytes instead of 32. In the last
  // row '9' is neither base32 nor a replaced digit, and its position 51 counts from after the
  // prefix.
  struct Row {
    std::string name;
    std::string text;
    std::string want;
  } rows[] = {
      {"49 bytes", v2.substr(0, 49), "incorrect length"},
      {"49 bytes of anything", std::string(49, 'A'), "incorrect length"},
      {"version 4", "A4" + v2.substr(2), "Unsupport secrect"},
      {"version 4 at 50 bytes", "A4" + std::string(48, 'A'), "Unsupport secrect"},
      {"lower-case letter v2", "a" + v2.substr(1), "secret key type invalid"},
      {"lower-case letter v3", "a" + v3.substr(1), "secret key type invalid"},
      {"v3 of 51 bytes", v3.substr(0, 51), "key invalid: incorrect length"},
      {"v2 of 50 bytes", v2.substr(0, 50), "Folder Key invalid: incorrect length"},
      {"v2 of 57 bytes", v2.substr(0, 57), "Folder Key invalid: incorrect length"},
      {"v2 with line breaks", "A2" + std::string(44, 'A') + std::string(8, '\n'),
       "Folder Key invalid: incorrect length"},
      {"v3 read-write with line breaks", "A3" + std::string(44, 'A') + std::string(8, '\n'),
       "invalid secret key"},
      {"v2 not base32", "A2" + std::string(51, 'A') + "9", "illegal base32 data at input byte 51"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto k = FromString(r.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), r.want);
    EXPECT_FALSE(Validate(r.text));
  }
}

TEST(FolderSecret, ErrorsNeverCarryKeyMaterial) {
  int checked = 0;
  for (const std::string& good : {v2ReadWriteText(), v3ReadWriteText()}) {
    std::string body = good.substr(2);
    std::vector<std::string> bad = {"a" + good.substr(1), good.substr(0, good.size() - 1),
                                    good + "AAAA"};
    std::string flipped = good;
    // Index 20 of the text is index 18 of the body, outside both stretches searched for below, so
    // those stay intact in the altered text.
    flipped[20] = flipped[20] == 'A' ? 'C' : 'A';
    bad.push_back(flipped);
    for (const auto& t : bad) {
      auto k = FromString(t);
      if (k) continue;  // a flipped v3 character may still be a valid key
      // Twelve characters from two places are enough to catch an error that quotes only part of
      // its input.
      EXPECT_THAT(k.error().Text(), Not(HasSubstr(body.substr(0, 12))));
      EXPECT_THAT(k.error().Text(), Not(HasSubstr(body.substr(20, 12))));
      checked++;
    }
  }
  // Two secrets with four bad texts each make 8, less the one altered version-3 text that may
  // parse. The count keeps the test from passing with nothing checked.
  EXPECT_GE(checked, 7);
}

TEST(FolderSecret, VersionThreeSignaturesRoundTripThroughParsedKeys) {
  auto rw = FromString(v3ReadWriteText());
  ASSERT_TRUE(rw);
  // Built from the read-only text alone, this key must verify a signature made by the read-write
  // key, yet fail to sign.
  auto ro = FromString(*(*rw)->ReadSecret());
  ASSERT_TRUE(ro);
  const uint8_t data[] = {'f', 'i', 'l', 'e'};
  auto sig = (*rw)->Sign(data);
  ASSERT_TRUE(sig);
  EXPECT_TRUE((*rw)->Signature());
  EXPECT_EQ(*(*ro)->Verify(data, *sig), true);
  EXPECT_EQ((*ro)->Sign(data).error().Text(), "The key does not have permission to sign");
}

}  // namespace
}  // namespace tw::foldersecret

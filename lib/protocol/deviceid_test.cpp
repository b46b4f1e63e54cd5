/*
 * Pins down the text and binary forms of device IDs with two fixed vectors: the bytes 0 to 31, and
 * LocalDeviceID's 32 bytes of 0xFF. The tests print them, parse them back from several typed
 * spellings, check the exact error texts, and cover the short form, the 32-byte field form,
 * ordering and hashing. counting() builds the first ID, and kCounting is its expected text.
 */
#include "protocol/deviceid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "protocol/testprint.h"
#include "sha256/sha256.h"

namespace tw::protocol {
namespace {

// Every second group ends in a check character: the B in 14th place covers the 13 before it,
// AAAQEAYEAUDAO.
constexpr std::string_view kCounting =
    "AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG";
// The last data character is Q, not 7: 256 bits fill 51 characters and leave one bit, padded with
// four zeros to 10000, which is 16.
constexpr std::string_view kLocal =
    "7777777-777777N-7777777-777777N-7777777-777777N-7777777-77777Q4";

DeviceID counting() {
  std::array<uint8_t, 32> b;
  std::iota(b.begin(), b.end(), 0);
  return DeviceID(b);
}

TEST(DeviceID, PrintsTheCheckedTextForm) {
  EXPECT_EQ(counting().String(), kCounting);
  EXPECT_EQ(LocalDeviceID.String(), kLocal);
  EXPECT_EQ(EmptyDeviceID.String(), "");
  EXPECT_EQ(counting().MarshalText(), kCounting);
  EXPECT_EQ(fmt::format("{}", counting()), kCounting);
}

TEST(DeviceID, TypedVariantsParseToTheSameID) {
  const std::string s(kCounting);
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string noDashes = s;
  std::erase(noDashes, '-');
  std::string blanks = s;
  std::replace(blanks.begin(), blanks.end(), '-', ' ');
  std::string unchecked;  // the 52 data characters, check characters left out
  for (size_t i = 0; i < noDashes.size(); i++) {
    // Without dashes each block is 13 data characters and one check character, so indexes 13, 27,
    // 41 and 55 are dropped.
    if (i % 14 != 13) unchecked.push_back(noDashes[i]);
  }
  // "O", "I" and "B" typed as "0", "1" and "8".
  std::string digits = s;
  std::replace(digits.begin(), digits.end(), 'O', '0');
  std::replace(digits.begin(), digits.end(), 'I', '1');
  std::replace(digits.begin(), digits.end(), 'B', '8');
  ASSERT_NE(digits, s);

  for (const std::string& text :
       {s, lower, noDashes, blanks, s + "==", "==" + s, unchecked, digits, "  " + s + " "}) {
    auto id = DeviceIDFromString(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().Text();
    EXPECT_EQ(*id, counting()) << text;
  }
  auto local = DeviceIDFromString(kLocal);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, LocalDeviceID);
}

TEST(DeviceID, EmptyTextIsTheEmptyID) {
  // Each of these is empty once cleaned, which gives an ID and not a length error.
  for (std::string_view text : {"", "-", "==", " - "}) {
    auto id = DeviceIDFromString(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, EmptyDeviceID);
  }
}

TEST(DeviceID, BadTextsGiveTheirErrors) {
  std::string changed(kCounting);
  changed[2] = 'B';  // a data character, its check character left as it was
  std::string clean56(kCounting);
  std::erase(clean56, '-');
  std::string changedClean = clean56;
  changedClean[2] = 'B';
  // Joins the four 13-character data runs, skipping the check characters, to reach the
  // 52-character path.
  std::string badChar52 = clean56.substr(0, 13) + clean56.substr(14, 13) + clean56.substr(28, 13) +
                          clean56.substr(42, 13);
  // 9 is outside the alphabet and clean does not map it; the 56-character path fails on it in
  // unluhnify, the 52-character path in the base32 decoder.
  badChar52[5] = '9';
  std::string badChar56 = clean56;
  badChar56[5] = '9';

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {changed, "\"" + changedClean + "\": check digit incorrect"},
      {clean56.substr(0, 55),
       "\"" + clean56.substr(0, 55) + "\": device ID invalid: incorrect length"},
      {clean56 + "A", "\"" + clean56 + "A\": device ID invalid: incorrect length"},
      // The length error quotes the text as typed, before cleaning.
      {"abc-def", "\"abc-def\": device ID invalid: incorrect length"},
      {badChar56, "Digit '9' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\""},
      {badChar52, "illegal base32 data at input byte 5"},
  };
  for (const auto& c : cases) {
    // Starts from a non-empty ID so that an overwrite by a failed parse would show.
    DeviceID id = counting();
    auto err = id.UnmarshalText(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.want) << c.text;
    EXPECT_EQ(id, counting()) << "a failed parse keeps the old value: " << c.text;
    auto r = DeviceIDFromString(c.text);
    ASSERT_FALSE(r.has_value());
  }
}

TEST(DeviceID, ShortIDIsTheFirstEightBytes) {
  EXPECT_EQ(counting().Short().value, 0x0001020304050607u);
  EXPECT_EQ(counting().Short().String(), "AAAQEAY");
  EXPECT_EQ(ShortID{}.String(), "");
  // Leading zero bits still encode as A, so small values keep all seven characters.
  for (uint64_t v : {uint64_t{1}, uint64_t{0xFFFFFFFFFFFFFFFF}, uint64_t{1} << 40}) {
    EXPECT_EQ(ShortID{v}.String().size(), 7u) << v;
  }
}

TEST(DeviceID, FieldFormTakesTheFirst32Bytes) {
  std::vector<uint8_t> b(33);
  std::iota(b.begin(), b.end(), 0);
  DeviceID id;
  ASSERT_FALSE(id.Unmarshal(b));
  EXPECT_EQ(id, counting());

  std::vector<uint8_t> shortData(31, 'a');
  auto err = id.Unmarshal(shortData);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "\"" + std::string(31, 'a') + "\": not enough data");

  std::vector<uint8_t> dst(32);
  ASSERT_EQ(counting().MarshalTo(dst).value(), 32u);
  EXPECT_EQ(DeviceIDFromBytes(dst), counting());
  std::vector<uint8_t> small(31);
  EXPECT_EQ(counting().MarshalTo(small).error().Text(), "destination too short");
}

TEST(DeviceID, SortsByTheFirstDifferingByte) {
  std::array<uint8_t, 32> a{}, b{}, c{};
  // Ties with LocalDeviceID on the first byte and sorts before it on the second, 0x00 against
  // 0xFF; comparing signed bytes would put both ahead of zero.
  a[0] = 0xFF;
  b[31] = 0x01;
  c[0] = 0x00;
  DeviceIDs ids = {DeviceID(a), LocalDeviceID, DeviceID(b), DeviceID(c)};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (DeviceIDs{DeviceID(c), DeviceID(b), DeviceID(a), LocalDeviceID}));
  EXPECT_EQ(DeviceID(c).Compare(DeviceID(a)), -1);
  EXPECT_EQ(DeviceID(a).Compare(DeviceID(c)), 1);
  EXPECT_EQ(DeviceID(a).Compare(DeviceID(a)), 0);
}

TEST(DeviceID, NewDeviceIDHashesTheCertificate) {
  // Any bytes will do, since the ID is a hash of the input and nothing parses it.
  const std::string cert = "not really DER";
  std::span<const uint8_t> der(reinterpret_cast<const uint8_t*>(cert.data()), cert.size());
  EXPECT_EQ(NewDeviceID(der).Bytes(), sha256::Sum256(cert));
}

}  // namespace
}  // namespace tw::protocol

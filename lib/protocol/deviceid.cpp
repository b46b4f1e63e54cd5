/*
 * Converts device IDs between their 32 raw bytes, the dashed text with check characters and the
 * 8-byte short form. Printing runs base32, then luhnify, then chunkify; UnmarshalText walks the
 * same path backwards once clean has normalised what was typed, and DeviceIDFromString wraps it.
 * Bad input comes back as an error, while DeviceIDFromBytes treats a wrong length as a bug in the
 * caller.
 */
#include "protocol/deviceid.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "base/base32.h"
#include "base/quote.h"
#include "protocol/luhn.h"
#include "sha256/sha256.h"

namespace tw::protocol {

namespace {

constexpr size_t kDataChars = 52;     // base32 of 32 bytes without "="
constexpr size_t kCheckedChars = 56;  // with 4 check characters
constexpr size_t kChunk = 7;

// 56 characters become 8 groups of 7 with 7 dashes, 63 in all; no dash follows the last group.
std::string chunkify(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / kChunk);
  for (size_t i = 0; i < s.size(); i += kChunk) {
    if (i > 0) out.push_back('-');
    out.append(s.substr(i, kChunk));
  }
  return out;
}

// The forgiving clean-up of a typed ID.
std::string clean(std::string_view s) {
  while (!s.empty() && s.front() == '=') s.remove_prefix(1);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // None of 0, 1 and 8 is in the base32 alphabet, so reading them as look-alike letters cannot
    // change a valid ID.
    switch (c) {
      case '0':
        c = 'O';
        break;
      case '1':
        c = 'I';
        break;
      case '8':
        c = 'B';
        break;
      case '-':
      case ' ':
        continue;
    }
    out.push_back(c);
  }
  return out;
}

base::Error errNotEnoughData(std::span<const uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  return base::NewError(fmt::format("{}: not enough data", base::Quote(s)));
}

}  // namespace

std::string ShortID::String() const {
  if (value == 0) return "";
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  // Seven characters carry the top 35 bits, so values that differ only in the low 29 print alike:
  // 1 gives AAAAAAA.
  return base::Base32Encode(b).substr(0, 7);
}

std::string DeviceID::String() const {
  if (*this == EmptyDeviceID) return "";
  std::string s = base::Base32Encode(b_);
  s.resize(kDataChars);  // drop the "====" padding
  auto checked = luhnify(s);
  if (!checked) base::Bug(checked.error().Text());  // base32 output is always in the alphabet
  return chunkify(*checked);
}

base::Error DeviceID::UnmarshalText(std::string_view text) {
  std::string s = clean(text);
  if (s.empty()) {
    *this = EmptyDeviceID;
    return {};
  }
  // The length alone tells the forms apart: 56 has check characters to verify and strip, 52 goes
  // straight to decoding.
  if (s.size() == kCheckedChars) {
    auto data = unluhnify(s);
    if (!data) return data.error();
    s = std::move(*data);
  } else if (s.size() != kDataChars) {
    return DeviceIDLengthError(text);
  }
  auto bytes = base::Base32Decode(s + "====");
  if (!bytes) return bytes.error();
  if (bytes->size() != kLength) {
    return DeviceIDLengthError(text);
  }
  // Written last, after the checks, so a failed parse leaves the old value.
  std::copy(bytes->begin(), bytes->end(), b_.begin());
  return {};
}

int DeviceID::Compare(const DeviceID& o) const {
  int c = std::memcmp(b_.data(), o.b_.data(), kLength);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

ShortID DeviceID::Short() const {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b_[i];
  return ShortID{v};
}

base::Result<size_t> DeviceID::MarshalTo(std::span<uint8_t> dst) const {
  if (dst.size() < kLength) return base::Fail(base::NewError("destination too short"));
  std::memcpy(dst.data(), b_.data(), kLength);
  return kLength;
}

base::Error DeviceID::Unmarshal(std::span<const uint8_t> data) {
  // Longer input is accepted and its tail ignored, unlike in DeviceIDFromBytes.
  if (data.size() < kLength) return errNotEnoughData(data);
  std::memcpy(b_.data(), data.data(), kLength);
  return {};
}

DeviceID NewDeviceID(std::span<const uint8_t> certDER) {
  auto h = sha256::New();
  h->Write(certDER);
  return DeviceID(h->Sum());
}

base::Result<DeviceID> DeviceIDFromString(std::string_view text) {
  DeviceID id;
  if (auto err = id.UnmarshalText(text)) return base::Fail(err);
  return id;
}

base::Error DeviceIDLengthError(std::string_view text) {
  return base::NewError(fmt::format("{}: device ID invalid: incorrect length", base::Quote(text)));
}

DeviceID DeviceIDFromBytes(std::span<const uint8_t> b) {
  if (b.size() != DeviceID::kLength) {
    base::Bug("incorrect length of byte slice representing device ID");
  }
  std::array<uint8_t, DeviceID::kLength> a;
  std::copy(b.begin(), b.end(), a.begin());
  return DeviceID(a);
}

}  // namespace tw::protocol

/*
 * Converts between bytes and base32 in groups of 40 bits: 5 bytes on one side, 8 characters of 5
 * bits on the other. Encoding pads a short last group with zero bits and "=". Decoding first drops
 * line breaks, then maps characters through kDecode group by group and stops at the first bad
 * character or padded group.
 */
#include "base/base32.h"

#include <array>

namespace tw::base {

namespace {

// -1 marks a byte outside the alphabet, since 0 is the value of 'A'. Lower case stays -1 and is
// refused.
constexpr std::array<int8_t, 256> decodeMap() {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (size_t i = 0; i < kBase32Alphabet.size(); i++) {
    m[static_cast<uint8_t>(kBase32Alphabet[i])] = static_cast<int8_t>(i);
  }
  return m;
}
constexpr auto kDecode = decodeMap();

// Positions count characters after line breaks are removed, so they can be lower than offsets in
// the caller's text.
Error corrupt(size_t at) {
  return NewError("illegal base32 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base32Encode(std::span<const uint8_t> src) {
  std::string out;
  out.reserve((src.size() + 4) / 5 * 8);
  for (size_t i = 0; i < src.size(); i += 5) {
    uint8_t b[5] = {0, 0, 0, 0, 0};
    size_t n = std::min<size_t>(5, src.size() - i);
    for (size_t k = 0; k < n; k++) b[k] = src[i + k];
    uint8_t c[8] = {
        static_cast<uint8_t>(b[0] >> 3),
        static_cast<uint8_t>((b[0] << 2 | b[1] >> 6) & 0x1F),
        static_cast<uint8_t>((b[1] >> 1) & 0x1F),
        static_cast<uint8_t>((b[1] << 4 | b[2] >> 4) & 0x1F),
        static_cast<uint8_t>((b[2] << 1 | b[3] >> 7) & 0x1F),
        static_cast<uint8_t>((b[3] >> 2) & 0x1F),
        static_cast<uint8_t>((b[3] << 3 | b[4] >> 5) & 0x1F),
        static_cast<uint8_t>(b[4] & 0x1F),
    };
    // Characters that carry data, by number of input bytes: 1 byte is 8 bits and needs 2
    // characters, 4 bytes are 32 bits and need 7.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; k++) out.push_back(k < kChars[n] ? kBase32Alphabet[c[k]] : '=');
  }
  return out;
}

Result<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  std::string src;
  src.reserve(text.size());
  for (char ch : text) {
    if (ch != '\r' && ch != '\n') src.push_back(ch);
  }
  std::vector<uint8_t> dst;
  dst.reserve(src.size() * 5 / 8);
  const size_t olen = src.size();
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      // Names the start of the unfinished group: "MZXW6" stops with olen 5 and j 5, giving 0.
      if (pos == olen) return Fail(corrupt(olen - j));  // premature end of input
      char in = src[pos++];
      // An "=" that fails this test falls through to kDecode and is refused as an illegal
      // character. That covers one in the first two places of a group and one with 8 or more
      // characters after it, so padded texts cannot be joined.
      if (in == '=' && j >= 2 && olen - pos < 8) {
        // Padding: the rest of this group must be "=" as well.
        if (olen - pos + j < 7) return Fail(corrupt(olen));
        for (size_t k = 0; k < 7 - j; k++) {
          if (src[pos + k] != '=') return Fail(corrupt(pos + k));
        }
        dlen = j;
        end = true;
        // No whole number of bytes encodes to 3 or 6 characters. pos - 1 is the first "=".
        if (dlen == 1 || dlen == 3 || dlen == 6) return Fail(corrupt(pos - 1));
        break;
      }
      int8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v < 0) return Fail(corrupt(pos - 1));
      dbuf[j++] = static_cast<uint8_t>(v);
    }
    uint8_t out[5] = {
        static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2),
        static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4),
        static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1),
        static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3),
        static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]),
    };
    // Whole bytes held by dlen characters: 7 carry 35 bits, hence 4 bytes; 2 carry 10 bits, hence
    // 1.
    size_t n = dlen == 8 ? 5 : dlen == 7 ? 4 : dlen == 5 ? 3 : dlen == 4 ? 2 : 1;
    dst.insert(dst.end(), out, out + n);
  }
  return dst;
}

}  // namespace tw::base

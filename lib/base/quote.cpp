/*
 * Decodes, checks and writes UTF-8, and builds the quoted form of a text on top of that.
 * DecodeRune reads one code point from the front; ValidUTF8 and Quote walk a text by cutting off
 * the length it returns. That length is at least 1 even for bad bytes, so both loops come to an
 * end. AppendRune is the reverse step, with which Quote copies printable characters.
 */
#include "base/quote.h"

namespace tw::base {

std::pair<char32_t, int> DecodeRune(std::string_view s) {
  constexpr std::pair<char32_t, int> kBad{0xFFFD, 1};
  if (s.empty()) return kBad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int n;
  char32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes; the check after the loop uses it
    // to refuse longer encodings than necessary.
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // Must come before the loop, which reads up to s[n - 1].
  if (static_cast<int>(s.size()) < n) return kBad;
  for (int i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 is 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // C0 AF gives 0x2F, below its min of 0x80, and ED A0 80 gives the surrogate 0xD800; both are
  // refused.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A genuine U+FFFD takes three bytes, so length 1 tells a bad sequence from it.
    if (r == 0xFFFD && n == 1 && !s.starts_with("\xEF\xBF\xBD")) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Does not check r, so the caller must pass a valid code point. 0xE9 falls in the second range and
// becomes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Works by exclusion: a code point outside these ranges counts as printable and Quote copies it
// unchanged.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                                  // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;                 // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;                 // separators and overrides
  if (r >= 0x2060 && r <= 0x206F) return false;                 // invisible operators
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;  // BOM and non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;                 // private use
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1 && !s.starts_with("\xEF\xBF\xBD")) {
      auto b = static_cast<unsigned char>(s[0]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      // Drops only the one bad byte, so valid text right after it is still decoded normally.
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<size_t>(n));
    // Both characters are printable, so they must be caught before the isPrint branch would copy
    // them bare.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        // This continue moves the outer while loop on to the next code point, past the hex escapes
        // below.
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x").push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out.append("\\u");
      // The shifts 12, 8, 4 and 0 give four digits, leading zeros included: 0x202E becomes 202e.
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tw::base

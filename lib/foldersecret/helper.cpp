/*
 * Stateless conversions between the typed text of a secret, its bytes and its printed forms.
 * Nothing here rejects bad input: characters that do not belong pass through for the caller to
 * judge.
 */
#include "foldersecret/helper.h"

#include "base/base32.h"

namespace tw::foldersecret {

std::vector<uint8_t> Bytemove(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  // The sum is computed as int and cut back to a byte: 0xF0 + 0x35 = 0x125 becomes 0x25.
  for (auto& b : out) b = static_cast<uint8_t>(b + kBytemoveConstant);
  return out;
}

std::vector<uint8_t> Bytemove(std::string_view data) {
  return Bytemove(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// "=ab-c 018=" becomes "ABCOIB". Only "=" at the ends goes; one in the middle stays.
std::string cleanKeyText(std::string_view text) {
  while (!text.empty() && text.front() == '=') text.remove_prefix(1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '0') c = 'O';
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
    out.push_back(c);
  }
  return out;
}

std::string base32NoPad(std::span<const uint8_t> data) {
  std::string s = base::Base32Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string hexUpper(const HashBytes& h) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * h.size());
  for (uint8_t b : h) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

base::Error errTypeInvalid() { return base::NewError("secret key type invalid"); }

}  // namespace tw::foldersecret

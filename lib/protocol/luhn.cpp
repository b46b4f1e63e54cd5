/*
 * Adds and verifies one check character per group of 13 base32 characters. Both string functions
 * cut their input at fixed offsets once its length is checked, and both take the expected
 * character from generate, so writing and checking follow one rule. The first failing group ends
 * the work without partial output.
 */
#include "protocol/luhn.h"

#include <fmt/core.h>

#include "base/quote.h"

namespace tw::protocol {

namespace {

constexpr size_t kGroup = 13;
constexpr size_t kGroups = 4;

// %q of a single character: 'x' with Go's escapes for the quote itself.
std::string quoteRune(std::string_view at) {
  // The rest of the string comes in, so a multi-byte UTF-8 character is quoted whole although
  // generate looks up single bytes.
  auto [r, n] = base::DecodeRune(at);
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string q = base::Quote(at.substr(0, static_cast<size_t>(n)));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

base::Result<char> luhnAlphabet::generate(std::string_view s) const {
  const size_t n = chars_.size();
  size_t factor = 1;
  size_t sum = 0;
  for (size_t i = 0; i < s.size(); i++) {
    size_t codepoint = chars_.find(s[i]);
    if (codepoint == std::string_view::npos) {
      return base::Fail(base::NewError(fmt::format("Digit {} not valid in alphabet {}",
                                                   quoteRune(s.substr(i)), base::Quote(chars_))));
    }
    size_t addend = factor * codepoint;
    factor = factor == 2 ? 1 : 2;
    // Adds the two base-n digits of the product: with n = 32, U (20) at weight 2 gives 40, which
    // adds 1 + 8 = 9.
    sum += addend / n + addend % n;
  }
  // The outer remainder maps a sum divisible by n, as for an empty string, to position 0 instead
  // of n, one past the end.
  return chars_[(n - sum % n) % n];
}

base::Result<std::string> luhnify(std::string_view s) {
  if (s.size() != kGroup * kGroups) base::Bug("unsupported string length");
  std::string out;
  out.reserve(s.size() + kGroups);
  for (size_t g = 0; g < kGroups; g++) {
    std::string_view group = s.substr(g * kGroup, kGroup);
    auto check = luhnBase32.generate(group);
    if (!check) return base::Fail(check.error());
    out.append(group).push_back(*check);
  }
  return out;
}

base::Result<std::string> unluhnify(std::string_view s) {
  if (s.size() != (kGroup + 1) * kGroups) {
    return base::Fail(
        base::NewError(fmt::format("{}: unsupported string length {}", base::Quote(s), s.size())));
  }
  std::string out;
  out.reserve(kGroup * kGroups);
  for (size_t g = 0; g < kGroups; g++) {
    std::string_view group = s.substr(g * (kGroup + 1), kGroup + 1);
    auto check = luhnBase32.generate(group.substr(0, kGroup));
    if (!check) return base::Fail(check.error());
    // A check character outside the alphabet, such as '1', is refused here too, since only the 13
    // data characters are looked up.
    if (*check != group[kGroup]) {
      return base::Fail(base::NewError(fmt::format("{}: check digit incorrect", base::Quote(s))));
    }
    out.append(group.substr(0, kGroup));
  }
  return out;
}

}  // namespace tw::protocol

/*
 * Turns 52 characters into 56 by adding a check character to each group of 13, and back again
 * after verifying them. Alphabet makes sure its own characters are unique before it lets the
 * protocol library compute anything. Luhnify hands the whole text to that library, while Unluhnify
 * recomputes each group through Base32 and keeps only the data.
 */
#include "foldersecret/v2/luhn.h"

#include <fmt/core.h>

#include "base/quote.h"
#include "protocol/luhn.h"

namespace tw::foldersecret::v2 {

namespace {

constexpr size_t kGroup = 13;
constexpr size_t kGroups = 4;

// A character in single quotes, escaped like a quoted text.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Only the outer double quotes are swapped, so escapes inside stay as Quote wrote them. The two
  // quote characters are handled above because their escaping differs between the styles.
  std::string q = base::Quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

base::Error Alphabet::check() const {
  for (size_t i = 0; i < chars_.size(); i++) {
    // The search starts after i, so a character never matches itself: in "ABCA" the first A is
    // found again at index 3.
    if (chars_.find(chars_[i], i + 1) != std::string_view::npos) {
      return base::NewError(fmt::format("Digit {} non-unique in alphabet {}", quoteChar(chars_[i]),
                                        base::Quote(chars_)));
    }
  }
  return {};
}

base::Result<char> Alphabet::Generate(std::string_view s) const {
  if (base::Error err = check()) return base::Fail(err);
  return protocol::luhnAlphabet(chars_).generate(s);
}

bool Alphabet::Validate(std::string_view s) const {
  if (s.empty()) return false;
  auto c = Generate(s.substr(0, s.size() - 1));
  return c && *c == s.back();
}

base::Result<std::string> Luhnify(std::string_view s) { return protocol::luhnify(s); }

base::Result<std::string> Unluhnify(std::string_view s) {
  if (s.size() != (kGroup + 1) * kGroups) {
    return base::Fail(base::NewError(fmt::format("unsupported string length {}", s.size())));
  }
  std::string out;
  out.reserve(kGroup * kGroups);
  for (size_t g = 0; g < kGroups; g++) {
    // Groups start at 0, 14, 28 and 42, with the check character at offset 13 of each.
    std::string_view group = s.substr(g * (kGroup + 1), kGroup + 1);
    auto check = Base32.Generate(group.substr(0, kGroup));
    if (!check) return base::Fail(check.error());
    if (*check != group[kGroup]) return base::Fail(base::NewError("check digit incorrect"));
    out.append(group.substr(0, kGroup));
  }
  return out;
}

}  // namespace tw::foldersecret::v2

/*
 * Walks the input rune by rune, so the result can be shorter or longer than the input: the
 * three-byte Kelvin sign becomes a one-byte k.
 */
#include "fs/folding.h"

#include <utf8proc.h>

#include "base/quote.h"

namespace tw::fs {

std::string UnicodeLowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(n));
    auto cp = static_cast<utf8proc_int32_t>(r);
    cp = utf8proc_tolower(utf8proc_toupper(cp));
    base::AppendRune(out, static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace tw::fs

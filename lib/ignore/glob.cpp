/*
 * Translates an ignore glob into RE2 syntax in one pass from left to right, and replaces invalid
 * UTF-8 in paths with the same decoding, so that both sides agree on such bytes. globToRegexp
 * walks the glob with an index that the helpers share and advance; appendClass takes over at a "["
 * and returns past its "]". For example, "x.{jpg,png}" becomes "x\x{2e}(?:jpg|png)". A syntax
 * fault ends the translation with an error and no partial result.
 */
#include "ignore/glob.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace tw::ignore {

namespace {

// Every literal goes out as \x{...} unless it is a plain letter or digit,
// so no glob character can take a meaning in the regular expression.
void appendLiteral(std::string& out, char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) {
    out.push_back(static_cast<char>(r));
    return;
  }
  fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<uint32_t>(r));
}

// *i must be below s.size(); it moves past the bytes the rune took.
char32_t nextRune(std::string_view s, size_t* i) {
  auto [r, n] = base::DecodeRune(s.substr(*i));
  *i += static_cast<size_t>(n);
  return r;
}

// One character of a class at s[*i], with its optional escape.
base::Result<char32_t> classChar(std::string_view s, size_t* i) {
  if (s[*i] == '\\') {
    ++*i;
    if (*i >= s.size()) return base::Fail(base::NewError("unexpected end of pattern after \\"));
  }
  return nextRune(s, i);
}

// Translates the class that starts at s[*i] ("[") and moves past its "]".
base::Error appendClass(std::string_view s, size_t* i, std::string& out) {
  ++*i;
  bool negated = false;
  if (*i < s.size() && s[*i] == '!') {
    negated = true;
    ++*i;
  }
  // The added slash keeps a negated class within one path component: "[!a]" becomes "[^/\x{61}]".
  out += negated ? "[^/" : "[";
  bool empty = true;
  for (;;) {
    if (*i >= s.size()) return base::NewError("unclosed character class");
    if (s[*i] == ']') {
      // An unescaped "]" closes the class even in first place, so "[]" and "[!]" are refused; a
      // literal one is written "\]".
      if (empty) return base::NewError("empty character class");
      ++*i;
      break;
    }
    auto lo = classChar(s, i);
    if (!lo) return lo.error();
    // A "-" makes a range only when a character other than "]" follows; in "[a-]" it is left for
    // the next round, which takes it as a literal.
    if (*i + 1 < s.size() && s[*i] == '-' && s[*i + 1] != ']') {
      ++*i;
      auto hi = classChar(s, i);
      if (!hi) return hi.error();
      if (*hi < *lo) return base::NewError("invalid character range");
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}-\\x{{{:x}}}", static_cast<uint32_t>(*lo),
                     static_cast<uint32_t>(*hi));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<uint32_t>(*lo));
    }
    empty = false;
  }
  out += "]";
  return {};
}

}  // namespace

base::Result<std::string> globToRegexp(std::string_view glob) {
  std::string out;
  out.reserve(glob.size() * 2);
  size_t depth = 0;  // open braces
  size_t i = 0;
  while (i < glob.size()) {
    switch (glob[i]) {
      case '*': {
        size_t j = i;
        while (j < glob.size() && glob[j] == '*') j++;
        // j - i is the length of the star run: one star stays within a path component, two or more
        // cross "/".
        out += j - i >= 2 ? ".*" : "[^/]*";
        i = j;
        break;
      }
      case '?':
        out += "[^/]";
        i++;
        break;
      case '[':
        if (auto err = appendClass(glob, &i, out)) return base::Fail(err);
        break;
      case '{':
        out += "(?:";
        depth++;
        i++;
        break;
      case '}':
        if (depth > 0) {
          out += ")";
          depth--;
        } else {
          appendLiteral(out, '}');
        }
        i++;
        break;
      case ',':
        // Outside braces a comma is plain text, as is an unmatched "}" above.
        if (depth > 0) {
          out += "|";
        } else {
          appendLiteral(out, ',');
        }
        i++;
        break;
      case '\\':
        i++;
        if (i >= glob.size())
          return base::Fail(base::NewError("unexpected end of pattern after \\"));
        appendLiteral(out, nextRune(glob, &i));
        break;
      default:
        appendLiteral(out, nextRune(glob, &i));
    }
  }
  if (depth > 0) return base::Fail(base::NewError("unclosed {"));
  return out;
}

std::string validPath(std::string_view path) {
  if (base::ValidUTF8(path)) return std::string(path);
  std::string out;
  out.reserve(path.size() + 8);
  size_t i = 0;
  while (i < path.size()) base::AppendRune(out, nextRune(path, &i));
  return out;
}

}  // namespace tw::ignore

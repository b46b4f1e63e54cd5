// Glob of the basic filesystem and the element matcher behind it.
#include <sys/stat.h>

#include <algorithm>

#include "base/quote.h"
#include "fs/basicfs.h"
#include "fs/util.h"

namespace tw::fs {

namespace {

// The backslash counts too: an element such as a\*b has to go through matchElement to lose its
// escape, and would otherwise be looked up with the backslash in its name.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Splits off the leading stars and the chunk of single-character operators
// that follows them.
void scanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      // Stepping over the escaped character keeps \* from ending the chunk. A final lone backslash
      // stays in the chunk, where matchChunk reports it.
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      // Stars inside brackets are ordinary class members, so [*]x* yields the chunk [*]x and
      // leaves the last star for the next call.
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One possibly escaped character of a bracket class.
bool getEsc(std::string_view& chunk, char32_t* r) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = base::DecodeRune(chunk);
  // An undecodable byte comes back as U+FFFD with length 1; a U+FFFD really written in the pattern
  // takes three bytes and passes.
  if (rune == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk.front()) >= 0x80) return false;
  chunk.remove_prefix(static_cast<size_t>(n));
  *r = rune;
  // At least the closing bracket must follow, so [x is malformed. matchChunk relies on this when
  // it reads chunk.front() right after a call.
  return !chunk.empty();
}

// Whether chunk matches the start of s; on success *rest is what follows.
// Goes on checking the chunk's syntax after the name stopped matching.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* bad) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = base::DecodeRune(s);
          r = rune;
          s.remove_prefix(static_cast<size_t>(n));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A bracket closes the class only after one member, so []a] goes on to getEsc, which
          // rejects it as malformed.
          if (!chunk.empty() && chunk.front() == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, &lo)) return *bad = true, false;
          hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, &hi)) return *bad = true, false;
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        // For [^b-d] against e, match is false and negated is true; they differ, so the character
        // is accepted.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          auto [rune, n] = base::DecodeRune(s);
          (void)rune;
          s.remove_prefix(static_cast<size_t>(n));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return *bad = true, false;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

}  // namespace

// Works chunk by chunk, taking the leftmost place where a starred chunk fits and never going back
// to an earlier star. For a*b?c*x against abxbbxdbxebxczzx, a leaves bxbbxdbxebxczzx, b?c first
// fits at bxc and leaves zzx, and x then fits at the end. A malformed part anywhere in pattern
// sets *bad, whatever the name is.
bool matchElement(std::string_view pattern, std::string_view name, bool* bad) {
  *bad = false;
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool ok = matchChunk(chunk, name, &t, bad);
    if (*bad) return false;
    // The last chunk must use up the name, else a star may still match.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      // The attempt above let the star match nothing; here it swallows i + 1 bytes, up to the
      // whole name but never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        ok = matchChunk(chunk, name.substr(i + 1), &t, bad);
        if (*bad) return false;
        if (ok) {
          // The last chunk must reach the end: *x against xxx fits at i = 0 with x left over, so
          // the search goes on to i = 1, where nothing is left.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      scanChunk(pattern, &star, &chunk);
      std::string_view unused;
      matchChunk(chunk, "", &unused, bad);
      if (*bad) return false;
    }
    return false;
  }
  return name.empty();
}

GlobResult BasicFilesystem::Glob(std::string_view pattern) {
  auto full = rooted(pattern);
  if (!full) return {{}, full.error()};
  auto canon = Canonicalize(pattern);
  std::vector<std::string_view> elems;
  std::string_view rest = *canon;
  while (*canon != "." && !rest.empty()) {
    size_t j = rest.find('/');
    elems.push_back(rest.substr(0, j));
    rest = j == std::string_view::npos ? std::string_view() : rest.substr(j + 1);
  }
  auto first = std::find_if(elems.begin(), elems.end(), hasMeta);
  if (first == elems.end()) {
    struct stat st;
    // lstat finds a dangling symlink too. A failure counts as no match, not as an error.
    if (::lstat(full->c_str(), &st) != 0) return {};
    return {{unrooted(*full, root_)}, {}};
  }
  // The root and the plain elements before the first pattern element are
  // taken literally, so a root holding "[" or "*" still works. Candidates
  // are folder-relative; "" is the root.
  std::string base;
  for (auto it = elems.begin(); it != first; ++it) {
    if (!base.empty()) base.push_back('/');
    base.append(*it);
  }
  std::vector<std::string> dirs{base};
  for (auto it = first; it != elems.end(); ++it) {
    const bool last = it + 1 == elems.end();
    std::vector<std::string> next;
    for (const auto& d : dirs) {
      struct stat st;
      // stat follows symlinks, so a link to a directory is searched; plain files that matched an
      // earlier element drop out here.
      if (::stat((root_ + d).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto names = DirNames(d.empty() ? "." : d);
      if (!names) continue;
      // Only the names within one directory are sorted, so a/x comes before a-b/x although sorting
      // whole paths would put them the other way round.
      std::sort(names->begin(), names->end());
      for (const auto& n : *names) {
        bool bad = false;
        bool matched = matchElement(*it, n, &bad);
        if (bad) {
          if (!last) next.clear();
          return {std::move(next), ErrBadPattern};
        }
        if (matched) next.push_back(d.empty() ? n : d + "/" + n);
      }
    }
    dirs = std::move(next);
  }
  return {std::move(dirs), {}};
}

}  // namespace tw::fs

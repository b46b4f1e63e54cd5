// Compiled ignore patterns: one Pattern per glob, and PatternList, the
// patterns of one parse compiled together so that one pass over a path
// finds the first pattern that matches. Internal to the component (and its
// tests, fuzzer and benchmark). A built PatternList is immutable and may be
// matched from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace tw::ignore {

struct Pattern {
  // The glob as compiled, prefixes removed, lower-cased when case-folded; an
  // anchored pattern keeps its leading "/" here but not in the glob.
  std::string pattern;
  // The RE2 syntax of the glob, compiled by the PatternList it joins.
  std::string regexp;
  uint8_t result = 0;  // kResult* bits

  // The canonical text: "(?d)", "(?i)", "!" as the flags say, then pattern.
  std::string String() const;
};

// A Pattern for the glob, or "invalid pattern %q in ignore file (%v)" with
// `shown` (the text the user would recognise) and the translator's or the
// regular expression compiler's message.
base::Result<Pattern> compilePattern(std::string pattern, std::string_view glob,
                                     std::string_view shown, uint8_t result);

// Lower-case hexadecimal MD5 of each canonical text followed by "\n".
std::string hashPatterns(const std::vector<Pattern>& patterns);

class PatternList {
 public:
  PatternList();
  explicit PatternList(std::vector<Pattern> patterns);
  ~PatternList();
  PatternList(const PatternList&) = delete;
  PatternList& operator=(const PatternList&) = delete;

  const std::vector<Pattern>& patterns() const { return patterns_; }
  bool empty() const { return patterns_.empty(); }

  // The result bits of the first matching pattern, or 0. The path must be
  // valid UTF-8 (validPath).
  uint8_t Match(std::string_view path) const;
  // The same answer found by trying each pattern in turn: the fallback
  // when a set runs out of memory, and the reference in tests. Each
  // pattern is compiled on its own the first time this is needed.
  uint8_t MatchEach(std::string_view path) const;

 private:
  struct Sets;
  std::vector<Pattern> patterns_;
  std::unique_ptr<Sets> sets_;
  // One compiled expression per pattern, made once by the first MatchEach.
  mutable std::once_flag eachOnce_;
  mutable std::vector<std::unique_ptr<const re2::RE2>> each_;
};

// The lower-case form case-folded patterns are matched against.
std::string foldCase(std::string_view s);

}  // namespace tw::ignore

// A look into a matcher's match cache and compiled patterns, for the
// component's tests and fuzzer only.
#pragma once

#include <cstddef>
#include <string_view>

#include "ignore/ignore.h"
#include "ignore/pattern.h"

namespace tw::ignore {

struct MatcherPeer {
  // Entries in the cache; 0 when there is none.
  static size_t cacheSize(Matcher& m);
  static bool cached(Matcher& m, std::string_view path);
  // The compiled patterns; valid until the matcher parses again.
  static const PatternList& patterns(Matcher& m);
};

}  // namespace tw::ignore

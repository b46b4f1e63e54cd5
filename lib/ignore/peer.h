// A look into a matcher's match cache, for the component's tests only.
#pragma once

#include <cstddef>
#include <string_view>

#include "ignore/ignore.h"

namespace tw::ignore {

struct MatcherPeer {
  // Entries in the cache; 0 when there is none.
  static size_t cacheSize(Matcher& m);
  static bool cached(Matcher& m, std::string_view path);
};

}  // namespace tw::ignore

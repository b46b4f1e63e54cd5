// Query strings (and URL-encoded forms): "a=1&b=x+y&a=2". Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw::http {

// The pairs in order, keys and values unescaped ("+" is a blank). Empty
// parts are skipped, and so is a pair with a malformed %-escape or a ";"
// in it; a part without "=" is a key with the empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// "%41+b" gives "A b"; a malformed escape fails with
// "invalid URL escape \"%zz\"".
base::Result<std::string> QueryUnescape(std::string_view s);
// The same for a path, where "+" is itself.
base::Result<std::string> PathUnescape(std::string_view s);
// The inverse of QueryUnescape: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tw::http

// Glob to regular expression translation for ignore patterns. Internal to
// the component (and its tests, fuzzer and benchmark). Pure; any thread.
//
// Glob grammar ("/" is the only separator; the glob matches a whole path):
//   glob    = { "**" | "*" | "?" | class | "{" alts "}" | "\" rune | rune }
//   alts    = glob { "," glob }
//   class   = "[" [ "!" ] item { item } "]"
//   item    = char [ "-" char ]           char = "\" rune | rune other than "]"
// "*" is any run without "/", "**" (or more stars) any run at all, "?" one
// code point other than "/"; a "!" class never matches "/". Bytes that are
// not valid UTF-8 stand for U+FFFD, as they do in matched paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::ignore {

// The RE2 syntax of the glob, to be matched anchored at both ends with "."
// matching newlines. Fails with a short description of the syntax fault.
base::Result<std::string> globToRegexp(std::string_view glob);

// The text a matcher hands to the compiled globs: invalid UTF-8 bytes
// replaced by U+FFFD (RE2 cannot match them), everything else unchanged.
std::string validPath(std::string_view path);

}  // namespace tw::ignore

// The JSON the program hands to others (audit lines, REST answers, the
// usage report): compact, object members in ascending byte order of their
// keys, "<", ">" and "&" inside texts written as \u003c, \u003e and \u0026
// so that a document is safe to embed in HTML, and invalid UTF-8 replaced
// by U+FFFD instead of failing. Pure functions; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::util {

// The deepest nesting of arrays and objects ParseJSON takes. Documents from
// clients and servers nest a few levels; the library copies, compares and
// writes a value by one call per level, which deeper input could make run
// a thread out of stack.
inline constexpr int kMaxJSONDepth = 64;

// text as one JSON document: the parser's error when it is none, and an
// error when its arrays and objects nest deeper than kMaxJSONDepth.
base::Result<nlohmann::json> ParseJSON(std::string_view text);

// The document v in that form, without a line break.
std::string MarshalJSON(const nlohmann::json& v);
// The same form indented by indent blanks per level, members one a line.
std::string MarshalJSONIndent(const nlohmann::json& v, int indent);
// Appends the form of v to out.
void AppendJSON(std::string& out, const nlohmann::json& v);
// JSON text made elsewhere with "<", ">" and "&" escaped as above (outside
// strings JSON has none of them).
std::string EscapeHTMLInJSON(std::string_view json);
// Appends the text s as one JSON string in that form.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace tw::util
